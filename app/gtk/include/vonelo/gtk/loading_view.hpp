#pragma once

// The shared spinner: 70 % of a circle in yellow, 5 px wide on a 25×25 area, one turn per
// second while it is on screen. `scale` draws it larger (the chat sheet uses 2).

#include <gtkmm/drawingarea.h>

namespace vonelo::gtk {

class LoadingView : public Gtk::DrawingArea {
  public:
    explicit LoadingView(double scale = 1.0);

  private:
    void draw(const Cairo::RefPtr<Cairo::Context>& cr, int width, int height);
    bool tick(const Glib::RefPtr<Gdk::FrameClock>& clock);

    double scale_;
    double turns_ = 0; // rotation, in turns
    guint tick_ = 0;
};

} // namespace vonelo::gtk
