/*
 * Draws a push button whose look, spinner and action are all replaced by one call to update, so
 * the owner sends the whole state again instead of changing parts. The click handler is connected
 * once and reads the stored action when the click arrives, so a later update needs no
 * reconnecting.
 */
#include "vonelo/gtk/card_button.hpp"

namespace vonelo::gtk {

CardButton::CardButton() {
    add_css_class("card-button");
    set_hexpand(true);
    set_focus_on_click(false);
    content_.set_halign(Gtk::Align::CENTER);
    content_.set_valign(Gtk::Align::CENTER);
    content_.add_css_class("card-button-label");
    spinner_.set_visible(false);
    spinner_.set_size_request(12, 12);
    content_.append(spinner_);
    content_.append(label_);
    set_child(content_);
    signal_clicked().connect([this] {
        if (!disabled_ && action_)
            action_();
    });
}

void CardButton::update(const std::string& title, bool isPrimary, bool isLoading, bool isDisabled,
                        std::function<void()> action) {
    label_.set_text(title);
    // Both branches touch both classes, because a button may change roles between updates and must
    // not carry the two styles together.
    if (isPrimary) {
        add_css_class("primary");
        remove_css_class("secondary");
    } else {
        add_css_class("secondary");
        remove_css_class("primary");
    }
    spinner_.set_visible(isLoading);
    spinner_.set_spinning(isLoading);
    disabled_ = isDisabled;
    // Insensitive: no presses, no pressed state, no focus.
    set_sensitive(!isDisabled);
    action_ = std::move(action);
}

} // namespace vonelo::gtk
