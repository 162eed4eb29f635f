/*
 * Shows one page of a stack at a time: a spinner while the helper is checked, a status card when
 * it needs installing or approval, and the main screen once it is ready. The state lives in
 * screen_; its change signal leads to render, which reads that state afresh and fills in texts,
 * buttons and page. Clicks, window activation and the first mapping go the other way, as calls
 * into screen_. The style sheet is installed once for the display, and theme changes only switch
 * the dark class that its rules look for.
 */
#include "vonelo/gtk/content_view.hpp"

#include "vonelo/gtk/vone_home_view.hpp"

#include <gdkmm/display.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/settings.h>
#include <gtkmm/stylecontext.h>

#include <iostream>

namespace vonelo::gtk {

namespace {

// Sizes are in CSS pixels. The primary button's text is near-black: white on this yellow is
// 1.5:1, far below the 4.5:1 that small text needs to be read. "Secondary" text is the text colour at 60 %;
// the card and the secondary button take a little more of it in dark appearance (the .dark class, set from
// the theme's text colour), where the same share reads fainter.
constexpr const char* kCss = R"css(
.vonelo-content { background-color: @theme_bg_color; }
.vonelo-content .checking-text { font-size: 14px; color: alpha(@theme_fg_color, 0.6); }
.vonelo-content .status-title { font-size: 17px; font-weight: 600; color: @theme_fg_color; }
.vonelo-content .status-subtitle { font-size: 12px; color: alpha(@theme_fg_color, 0.6); }
.vonelo-content .status-card {
  border-radius: 14px; padding: 16px;
  background-color: alpha(@theme_fg_color, 0.04);
  border: 1px solid alpha(@theme_fg_color, 0.08);
}
.vonelo-content.dark .status-card { background-color: alpha(@theme_fg_color, 0.06); }
.vonelo-content .card-title { font-size: 15px; font-weight: 600; color: @theme_fg_color; }
.vonelo-content .badge-dot { min-width: 8px; min-height: 8px; border-radius: 4px; background-color: alpha(#8e8e93, 0.4); }
.vonelo-content .badge-text { font-size: 11px; font-weight: 500; color: alpha(@theme_fg_color, 0.6); }
.vonelo-content .badge.waiting .badge-dot { background-color: #ff9500; }
.vonelo-content .badge.waiting .badge-text { color: #ff9500; }
.vonelo-content .explanation { font-size: 12px; color: alpha(@theme_fg_color, 0.6); }
.vonelo-content .approval-note { padding: 10px; border-radius: 8px; background-color: alpha(#ff9500, 0.08); }
.vonelo-content.dark .approval-note { background-color: alpha(#ff9f0a, 0.14); }
.vonelo-content .approval-note image { color: #ff9500; -gtk-icon-size: 11px; }
.vonelo-content.dark .approval-note image { color: #ff9f0a; }
.vonelo-content .approval-note label { font-size: 11px; color: alpha(@theme_fg_color, 0.8); }
.vonelo-content .error-row image { color: #ff9500; -gtk-icon-size: 12px; }
.vonelo-content.dark .error-row image { color: #ff9f0a; }
.vonelo-content .error-row label { font-size: 12px; color: alpha(@theme_fg_color, 0.6); }

.vonelo-content button.card-button,
.vonelo-content button.card-button:hover,
.vonelo-content button.card-button:active,
.vonelo-content button.card-button:disabled {
  min-height: 36px; padding: 0 14px; border-radius: 18px;
  background-image: none; box-shadow: none; text-shadow: none; outline: none;
  font-size: 13px; font-weight: 600;
}
.vonelo-content button.card-button.primary,
.vonelo-content button.card-button.primary:hover,
.vonelo-content button.card-button.primary:active,
.vonelo-content button.card-button.primary:disabled {
  background-color: #ffcc00; color: #1d1d1f; border: 1px solid transparent;
}
.vonelo-content button.card-button.primary spinner { color: #1d1d1f; }
.vonelo-content button.card-button.secondary,
.vonelo-content button.card-button.secondary:hover,
.vonelo-content button.card-button.secondary:active,
.vonelo-content button.card-button.secondary:disabled {
  background-color: alpha(@theme_fg_color, 0.08); color: @theme_fg_color;
  border: 1px solid alpha(@theme_fg_color, 0.12);
}
.vonelo-content.dark button.card-button.secondary,
.vonelo-content.dark button.card-button.secondary:hover,
.vonelo-content.dark button.card-button.secondary:active,
.vonelo-content.dark button.card-button.secondary:disabled { background-color: alpha(@theme_fg_color, 0.16); }
.vonelo-content button.card-button:disabled label { color: inherit; }
.vonelo-content button.card-button .card-button-label { transition: transform 300ms ease-in-out; }
.vonelo-content button.card-button:active .card-button-label { transform: scale(0.95); }

.vonelo-content button.recheck,
.vonelo-content button.recheck:hover,
.vonelo-content button.recheck:active {
  background: none; border: none; box-shadow: none; outline: none; min-height: 0;
  padding: 6px 0; font-size: 13px; font-weight: 500; color: alpha(@theme_fg_color, 0.6);
}
)css";

} // namespace

// The provider is attached to the display and not to a widget, so one installation serves every
// view. The static flag keeps a second view from adding the same rules again; it has no lock,
// since GTK calls belong to the main thread.
void installStatusScreenStyle() {
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    auto provider = Gtk::CssProvider::create();
    // Connected before the data is loaded, because parsing errors are emitted during
    // load_from_data. A rule that fails to parse is reported and skipped, and the rest still
    // applies.
    provider->signal_parsing_error().connect(
        [](const Glib::RefPtr<const Gtk::CssSection>& section, const Glib::Error& error) {
            std::cerr << "status screen style: " << section->to_string() << ": " << error.what() << std::endl;
        });
    provider->load_from_data(kCss);
    // Application priority puts these rules above the theme's own, which the button rules need in
    // order to replace its hover, active and disabled looks.
    Gtk::StyleContext::add_provider_for_display(Gdk::Display::get_default(), provider,
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

namespace {

// Returns the label it was given, so that adding the class can be nested inside append or wrapped.
Gtk::Label& styled(Gtk::Label& label, const char* cssClass) {
    label.add_css_class(cssClass);
    return label;
}

// WORD_CHAR breaks at words first and inside a word only when it is wider than the line. The
// alignment places the text within the label, while the justification arranges the lines among
// themselves, so both are set. Comparing with == is exact here because 0.5 has an exact binary
// form: 0.5f centres, and any other value, such as 0.0f, gives left-justified lines.
void wrapped(Gtk::Label& label, float xalign) {
    label.set_wrap(true);
    label.set_wrap_mode(Pango::WrapMode::WORD_CHAR);
    label.set_xalign(xalign);
    label.set_justify(xalign == 0.5f ? Gtk::Justification::CENTER : Gtk::Justification::LEFT);
}

void sideMargins(Gtk::Widget& widget, int margin) {
    widget.set_margin_start(margin);
    widget.set_margin_end(margin);
}

} // namespace

// Only joins the path and does not look at the disk; the constructor tests for the file before
// using it.
std::filesystem::path logoFile(const std::filesystem::path& resourceDirectory) {
    return resourceDirectory / "images" / "Vonelo.svg";
}

// Builds all three pages up front, so that later changes only need to fill in texts and switch the
// visible child. The pages must be in the stack before the render call at the end, because
// showPage selects them by name.
ContentView::ContentView(app::voneMger& vonevpn, app::Executor& main, app::HelperSetup& setup,
                         const std::optional<std::filesystem::path>& resourceDirectory, Gtk::Window& window)
    : Gtk::Box(Gtk::Orientation::VERTICAL), vonevpn_(vonevpn), main_(main),
      resourceDirectory_(resourceDirectory), window_(window), screen_(setup, main) {
    installStatusScreenStyle();
    add_css_class("vonelo-content");
    set_hexpand(true);
    set_vexpand(true);

    // checking: the spinner and its line, centred in the window.
    checking_.set_halign(Gtk::Align::CENTER);
    checking_.set_valign(Gtk::Align::CENTER);
    checking_.append(spinner_);
    checking_.append(styled(checkingText_, "checking-text"));

    // needsInstall and requiresApproval: one scrolling column.
    // An image, not a picture: a picture grows with the column's width, an image keeps 64.
    logo_.set_pixel_size(64);
    logo_.set_halign(Gtk::Align::CENTER);
    // With no resource directory, or no such file in it, the image is left without a source and
    // the rest of the page is built as usual.
    if (resourceDirectory_ && std::filesystem::is_regular_file(logoFile(*resourceDirectory_)))
        logo_.set(logoFile(*resourceDirectory_).string());
    wrapped(styled(title_, "status-title"), 0.5f);
    wrapped(styled(subtitle_, "status-subtitle"), 0.5f);
    header_.append(logo_);
    header_.append(title_);
    header_.append(subtitle_);
    sideMargins(header_, 32);

    badge_.add_css_class("badge");
    badgeDot_.add_css_class("badge-dot");
    badgeDot_.set_valign(Gtk::Align::CENTER);
    badge_.append(badgeDot_);
    badge_.append(styled(badgeText_, "badge-text"));
    badge_.set_valign(Gtk::Align::CENTER);
    titleRow_.append(styled(cardTitle_, "card-title"));
    titleRow_.append(badge_);
    wrapped(styled(explanation_, "explanation"), 0.0f);
    noteIcon_.set_from_icon_name("help-about-symbolic");
    noteIcon_.set_valign(Gtk::Align::START);
    noteText_.set_text(std::string(app::texts::kApprovalNote));
    wrapped(noteText_, 0.0f);
    noteText_.set_hexpand(true);
    note_.add_css_class("approval-note");
    note_.append(noteIcon_);
    note_.append(noteText_);
    // Equal widths while both buttons show. A hidden child takes no part in the box's layout, so
    // when render hides the secondary button the primary one gets the whole row.
    buttons_.set_homogeneous(true);
    buttons_.append(primary_);
    buttons_.append(secondary_);
    card_.add_css_class("status-card");
    card_.append(titleRow_);
    card_.append(explanation_);
    card_.append(note_);
    card_.append(buttons_);
    sideMargins(card_, 32);

    errorIcon_.set_from_icon_name("dialog-warning-symbolic");
    errorIcon_.set_valign(Gtk::Align::START);
    wrapped(errorText_, 0.0f);
    errorRow_.add_css_class("error-row");
    errorRow_.set_halign(Gtk::Align::CENTER);
    errorRow_.append(errorIcon_);
    errorRow_.append(errorText_);
    sideMargins(errorRow_, 32);

    recheckIcon_.set_from_icon_name("view-refresh-symbolic");
    recheckContent_.append(recheckIcon_);
    recheckContent_.append(recheckText_);
    recheck_.set_child(recheckContent_);
    recheck_.add_css_class("recheck");
    recheck_.set_has_frame(false);
    recheck_.set_halign(Gtk::Align::CENTER);
    recheck_.set_margin_bottom(20);
    recheck_.signal_clicked().connect([this] { screen_.recheck(); });

    column_.set_valign(Gtk::Align::CENTER);
    column_.set_vexpand(true);
    column_.set_margin_top(20);
    column_.append(header_);
    column_.append(card_);
    column_.append(errorRow_);
    column_.append(recheck_);
    // Scrolls when the window is too short, without a scroll bar.
    scroller_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::EXTERNAL);
    scroller_.set_child(column_);

    stack_.set_transition_type(Gtk::StackTransitionType::CROSSFADE);
    stack_.set_hexpand(true);
    stack_.set_vexpand(true);
    stack_.add(checking_, "checking");
    stack_.add(scroller_, "status");
    // The main screen is made at once, behind the checks: WebKit starts its processes and loads the page
    // while the helper is checked, instead of only once it answered. It stays off screen (and its logic
    // idle, which starts when it is shown) until the helper is ready.
    home_ = std::make_unique<VoneHomeView>(vonevpn_, main_, resourceDirectory_, window_);
    // The stack parents the widget, but home_ owns it through the unique_ptr, as it is not a
    // managed widget.
    stack_.add(*home_, "ready");
    append(stack_);

    // The integer is ignored, since render works out everything from the current state and does
    // not need to know what changed.
    changed_ = screen_.changed().subscribe([this](int) { render(); });
    // The window is a separate object that may outlive this view, and a lambda is not disconnected
    // automatically when the object it captured goes away. The connection is therefore kept for
    // the destructor.
    active_ = window_.property_is_active().signal_changed().connect(
        [this] { screen_.windowActiveChanged(window_.is_active()); });
    // Light or dark follows the theme's text colour, which is known once styled.
    signal_realize().connect([this] { updateAppearance(); });
    // The settings object is shared by the whole display. Both the theme name and the dark
    // preference can change the text colour, so either one leads to the same recalculation.
    auto settings = Gtk::Settings::get_default();
    themeName_ = settings->property_gtk_theme_name().signal_changed().connect([this] { updateAppearance(); });
    preferDark_ = settings->property_gtk_application_prefer_dark_theme().signal_changed().connect(
        [this] { updateAppearance(); });
    // The first time the view is on screen the checks begin.
    signal_map().connect([this] { screen_.appear(); });
    // Picks the first page without waiting for a change to be signalled.
    render();
}

// Cuts the handlers on the window and the shared settings, which would otherwise call into a
// destroyed view. The handlers on the view's own signals need no such step.
ContentView::~ContentView() {
    active_.disconnect();
    themeName_.disconnect();
    preferDark_.disconnect();
}

// Judges the theme by its text: light text means a dark background. The weights are those of Rec.
// 709 and add up to 1, so a grey yields its own level: text at 0.2 in each channel gives 0.2 and
// stays light, while white gives 1.0 and turns dark on. The dark rules style only descendants and
// set no text colour on this box, so switching the class does not feed back into the colour read
// here.
void ContentView::updateAppearance() {
    const Gdk::RGBA text = get_style_context()->get_color();
    const double luminance = 0.2126 * text.get_red() + 0.7152 * text.get_green() + 0.0722 * text.get_blue();
    if (luminance > 0.5)
        add_css_class("dark");
    else
        remove_css_class("dark");
}

// The name must be one that was given to stack_.add. Remembering the current page lets render call
// this on each change without touching the stack again.
void ContentView::showPage(const char* name, unsigned milliseconds) {
    if (page_ == name)
        return;
    page_ = name;
    // Set before the switch, because the transition takes its duration when the visible child
    // changes.
    stack_.set_transition_duration(milliseconds);
    stack_.set_visible_child(name);
}

// Can be called at any time and any number of times, as it sets each varying part of the page it
// shows. The ready and checking states return early and leave old texts in the status page, which
// does no harm because they are refilled before that page is shown again.
void ContentView::render() {
    using Check = app::HelperCheckState;
    const Check state = screen_.checkState();
    if (state == Check::ready) {
        showPage("ready", 250);
        return;
    }
    if (state == Check::checking) {
        showPage("checking", 200);
        return;
    }

    // Every state other than ready and checking gets this far. Only requiresApproval is told
    // apart; whatever remains gets the install texts and the single install button.
    const bool approval = state == Check::requiresApproval;
    title_.set_text(std::string(approval ? app::texts::kApprovalTitle : app::texts::kInstallTitle));
    badgeText_.set_text(
        std::string(approval ? app::texts::kAwaitingApprovalBadge : app::texts::kNotInstalledBadge));
    if (approval)
        badge_.add_css_class("waiting");
    else
        badge_.remove_css_class("waiting");
    note_.set_visible(approval);

    // Shared by both layouts: it is the secondary button's action while approval is awaited and
    // the primary button's otherwise. It captures only this, so the copies stored in the buttons
    // stay small.
    auto install = [this] { screen_.installHelper(); };
    const bool installing = screen_.isInstalling();
    if (approval) {
        // The same flag is passed as loading and as disabled, so the spinner shows exactly while
        // the button refuses clicks and a running request cannot be started twice from it. The two
        // buttons use separate flags: while allowing is true and installing is false, reinstalling
        // remains possible.
        const bool allowing = screen_.isAllowing();
        primary_.update(std::string(app::texts::kAllowButton), true, allowing, allowing,
                        [this] { screen_.openLoginItemsSettings(); });
        secondary_.update(std::string(app::texts::kReinstallButton), false, installing, installing, install);
        secondary_.set_visible(true);
    } else {
        // Here the title changes along with the spinner while installing; the reinstall button
        // above keeps its title and shows only the spinner.
        primary_.update(std::string(installing ? app::texts::kInstallingButton : app::texts::kInstallButton),
                        true, installing, installing, install);
        secondary_.set_visible(false);
    }

    // The text is emptied together with hiding the row, so a past error does not linger in the
    // label.
    const auto& error = screen_.errorMessage();
    errorRow_.set_visible(error.has_value());
    errorText_.set_text(error.value_or(""));
    // Comes last so that the texts and buttons are already in place when the cross-fade begins.
    showPage("status", 250);
}

} // namespace vonelo::gtk
