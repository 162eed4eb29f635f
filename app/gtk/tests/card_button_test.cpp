// The status screen's card buttons as the toolkit draws them: each row renders the buttons under the
// screen's own style sheet, in the light and the dark theme, reads the pixels back and measures the
// caption against the button's fill by the WCAG contrast formula. Runs on a virtual display
// (xvfb-run, as CTest starts it).

#include "vonelo/gtk/card_button.hpp"
#include "vonelo/gtk/content_view.hpp"

#include <gtk/gtk.h>
#include <gtkmm/box.h>
#include <gtkmm/init.h>
#include <gtkmm/window.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace vonelo::gtk {
namespace {

struct Colour {
    std::uint8_t r = 0, g = 0, b = 0;
    auto operator<=>(const Colour&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Colour& c) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
    return out << text;
}

double linear(std::uint8_t channel) {
    const double c = channel / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(const Colour& c) {
    return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
}

double contrast(const Colour& a, const Colour& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The fill is the colour most pixels of the button have; the caption's colour is, among the opaque
// pixels, the one that differs most from it (a glyph's fully covered pixels carry the text colour
// itself, its edges only a blend).
struct Measured {
    Colour fill;
    Colour text;
    double ratio = 0;
};

class CardButtons : public ::testing::TestWithParam<std::tuple<bool, bool>> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check()) << "no display: run under xvfb-run";
        Gtk::init_gtkmm_internals();
        window_ = std::make_unique<Gtk::Window>();
        content_ = std::make_unique<Gtk::Box>(Gtk::Orientation::HORIZONTAL);
        primary_ = std::make_unique<CardButton>();
        secondary_ = std::make_unique<CardButton>();
        const auto [dark, disabled] = GetParam();
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE,
                     nullptr);
        installStatusScreenStyle();
        content_->add_css_class("vonelo-content");
        // The view sets this class from the theme's text colour; the rows set it as the theme asks.
        if (dark)
            content_->add_css_class("dark");
        content_->set_homogeneous(true);
        content_->set_spacing(8);
        // As on the screen: the buttons keep their own height (36) rather than fill the window's.
        content_->set_valign(Gtk::Align::CENTER);
        primary_->update("安装后台服务", true, disabled, disabled, nullptr);
        secondary_->update("重新检查", false, false, disabled, nullptr);
        content_->append(*primary_);
        content_->append(*secondary_);
        window_->set_default_size(420, 80);
        window_->set_child(*content_);
        window_->present();
        // Until both buttons have their size and a few frames have been painted with the theme.
        int frames = 0;
        const guint tick = gtk_widget_add_tick_callback(
            GTK_WIDGET(window_->gobj()),
            [](GtkWidget*, GdkFrameClock*, gpointer count) -> gboolean {
                ++*static_cast<int*>(count);
                return G_SOURCE_CONTINUE;
            },
            &frames, nullptr);
        // A timer wakes the loop, so a display that never paints fails the wait instead of blocking it.
        const guint wake =
            g_timeout_add(100, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((frames < 5 || primary_->get_width() == 0) && std::chrono::steady_clock::now() < until)
            g_main_context_iteration(nullptr, TRUE);
        g_source_remove(wake);
        gtk_widget_remove_tick_callback(GTK_WIDGET(window_->gobj()), tick);
        ASSERT_GT(primary_->get_width(), 0) << "the window was never drawn";
    }

    void TearDown() override {
        if (!window_)
            return;
        window_->set_visible(false);
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    // Renders the whole content (so a translucent fill is seen over the screen's background) and
    // measures the caption of `button`.
    Measured measure(Gtk::Widget& button) {
        const int width = content_->get_width();
        const int height = content_->get_height();
        GdkPaintable* paintable = gtk_widget_paintable_new(GTK_WIDGET(content_->gobj()));
        GtkSnapshot* snapshot = gtk_snapshot_new();
        gdk_paintable_snapshot(paintable, snapshot, width, height);
        GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
        GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(window_->gobj()));
        graphene_rect_t all =
            GRAPHENE_RECT_INIT(0.f, 0.f, static_cast<float>(width), static_cast<float>(height));
        GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &all);
        const int w = gdk_texture_get_width(texture);
        const int h = gdk_texture_get_height(texture);
        // Cairo's ARGB32: premultiplied, native-endian words, so B, G, R, A bytes here.
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 4);
        gdk_texture_download(texture, pixels.data(), static_cast<gsize>(w) * 4);
        g_object_unref(texture);
        gsk_render_node_unref(node);
        g_object_unref(paintable);

        // Within the caption's own label (the last child of the button's row), so the spinner before
        // it and the screen around the button's round ends are not taken for text or fill.
        GtkWidget* row = gtk_widget_get_first_child(GTK_WIDGET(button.gobj()));
        GtkWidget* caption = row ? gtk_widget_get_last_child(row) : nullptr;
        EXPECT_TRUE(caption && GTK_IS_LABEL(caption));
        graphene_rect_t bounds;
        EXPECT_TRUE(caption && gtk_widget_compute_bounds(caption, GTK_WIDGET(content_->gobj()), &bounds));
        const double scale = static_cast<double>(w) / width;
        const int left = static_cast<int>(bounds.origin.x * scale);
        const int right = std::min(w, static_cast<int>((bounds.origin.x + bounds.size.width) * scale));
        const int top = static_cast<int>(bounds.origin.y * scale);
        const int bottom = std::min(h, static_cast<int>((bounds.origin.y + bounds.size.height) * scale));
        std::map<Colour, int> counts;
        std::vector<Colour> opaque;
        for (int y = top; y < bottom; ++y)
            for (int x = left; x < right; ++x) {
                const std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * w + x) * 4];
                if (p[3] != 255)
                    continue;
                const Colour c{p[2], p[1], p[0]};
                ++counts[c];
                opaque.push_back(c);
            }
        Measured m;
        int most = 0;
        for (const auto& [colour, count] : counts)
            if (count > most) {
                most = count;
                m.fill = colour;
            }
        for (const auto& c : opaque)
            if (double r = contrast(c, m.fill); r > m.ratio) {
                m.ratio = r;
                m.text = c;
            }
        return m;
    }

    // Made once the toolkit is up (SetUp), which no widget may precede.
    std::unique_ptr<Gtk::Window> window_;
    std::unique_ptr<Gtk::Box> content_;
    std::unique_ptr<CardButton> primary_;
    std::unique_ptr<CardButton> secondary_;
};

// WCAG AA for text below 18 pt: 4.5:1.
constexpr double kReadable = 4.5;

TEST_P(CardButtons, ThePrimaryCaptionIsReadableOnItsYellow) {
    const Measured m = measure(*primary_);
    // The fill is the screen's yellow, #FFCC00 (a channel may be off by one after blending).
    EXPECT_NEAR(m.fill.r, 0xff, 1) << m.fill;
    EXPECT_NEAR(m.fill.g, 0xcc, 1) << m.fill;
    EXPECT_NEAR(m.fill.b, 0x00, 1) << m.fill;
    EXPECT_GE(m.ratio, kReadable) << m.text << " on " << m.fill;
}

TEST_P(CardButtons, TheSecondaryCaptionIsReadableOnItsFill) {
    const Measured m = measure(*secondary_);
    EXPECT_GE(m.ratio, kReadable) << m.text << " on " << m.fill;
}

std::string rowName(const ::testing::TestParamInfo<std::tuple<bool, bool>>& info) {
    const auto [dark, disabled] = info.param;
    return std::string(dark ? "Dark" : "Light") + (disabled ? "WhileWorking" : "");
}

// A button is disabled, with the spinner before its caption, while its action runs ("安装中…").
INSTANTIATE_TEST_SUITE_P(Themes, CardButtons, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         rowName);

} // namespace
} // namespace vonelo::gtk
