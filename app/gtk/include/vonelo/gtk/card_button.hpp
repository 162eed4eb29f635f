#pragma once

// A button of the status screen's card: its caption, with a small spinner before it while
// loading; yellow with dark text when primary, a faint fill of the text colour otherwise.
// While pressed its label shrinks to 95 % (a CSS transition on transform, see
// statusScreenCss); a disabled one does not react.

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/spinner.h>

#include <functional>
#include <string>

namespace vonelo::gtk {

class CardButton : public Gtk::Button {
  public:
    CardButton();

    void update(const std::string& title, bool isPrimary, bool isLoading, bool isDisabled,
                std::function<void()> action);

    std::string title() const { return label_.get_text(); }
    bool isPrimary() const { return has_css_class("primary"); }
    bool isLoading() const { return spinner_.get_visible(); }

  private:
    Gtk::Box content_{Gtk::Orientation::HORIZONTAL, 6};
    Gtk::Spinner spinner_;
    Gtk::Label label_;
    std::function<void()> action_;
    bool disabled_ = false;
};

} // namespace vonelo::gtk
