#include "vonelo/gtk/loading_view.hpp"

#include <gdkmm/frameclock.h>

#include <cmath>
#include <numbers>

namespace vonelo::gtk {

namespace {
constexpr double kSize = 25.0;
constexpr double kLineWidth = 5.0;
constexpr double kSweep = 0.7; // of a full circle
} // namespace

LoadingView::LoadingView(double scale) : scale_(scale) {
    const int side = static_cast<int>(std::lround(kSize * scale_));
    set_content_width(side);
    set_content_height(side);
    set_size_request(side, side);
    set_halign(Gtk::Align::CENTER);
    set_valign(Gtk::Align::CENTER);
    set_can_target(false);
    set_draw_func(sigc::mem_fun(*this, &LoadingView::draw));
    // Turning only while on screen: no frames are asked for when hidden.
    signal_map().connect([this] {
        if (!tick_)
            tick_ = add_tick_callback(sigc::mem_fun(*this, &LoadingView::tick));
    });
    signal_unmap().connect([this] {
        if (tick_)
            remove_tick_callback(tick_);
        tick_ = 0;
    });
}

bool LoadingView::tick(const Glib::RefPtr<Gdk::FrameClock>& clock) {
    // From the frame clock's time (microseconds): one turn per second, whatever the frame rate.
    turns_ = std::fmod(static_cast<double>(clock->get_frame_time()) / 1e6, 1.0);
    queue_draw();
    return true;
}

void LoadingView::draw(const Cairo::RefPtr<Cairo::Context>& cr, int width, int height) {
    const double line = kLineWidth * scale_;
    const double radius = (std::min(width, height) - line) / 2.0;
    if (radius <= 0)
        return;
    const double start = turns_ * 2 * std::numbers::pi - std::numbers::pi / 2;
    cr->set_source_rgb(1.0, 0xCC / 255.0, 0.0); // #FFCC00
    cr->set_line_width(line);
    cr->set_line_cap(Cairo::Context::LineCap::ROUND);
    cr->arc(width / 2.0, height / 2.0, radius, start, start + kSweep * 2 * std::numbers::pi);
    cr->stroke();
}

} // namespace vonelo::gtk
