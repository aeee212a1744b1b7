/*
 * Puts the shell's tray icon on screen through a GtkStatusIcon and turns its GTK signals into
 * shell tray events. `create` runs `build`, which makes the status icon and looks for the XEmbed
 * plug GTK creates for it, so pointer enter, motion and leave can be reported as well as clicks.
 * `render` draws the shown picture from the stored icon, the title and the tray size, and
 * `update_tooltip` and `rebuild_menu` follow the same config. Each setter stores the new value in
 * `config_` and then calls whichever of these depends on it. Pointer signals build a `TrayEvent`
 * in device pixels and pass it to `deliver`, which posts the handler through the event loop.
 */
#include "backends/gtk/gtk_tray.hpp"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

#include "backends/gtk/c_edge.hpp"
#include "backends/gtk/gtk_menu.hpp"
#include "backends/gtk/pixbuf.hpp"
#include "backends/gtk/x11_tray.hpp"

namespace quillet::backends::gtk {

namespace {

// Used by `render` only when neither a size-changed signal nor `gtk_status_icon_get_size` has
// given a size above zero.
constexpr int kDefaultTraySize = 24;

// X button numbers: 1 primary, 2 middle, 3 secondary, 8 and 9 the side buttons
// (back, forward). 4 to 7 are scrolling and arrive as scroll events instead.
shell::MouseButton button_of(guint button) {
  switch (button) {
    case 1:
      return shell::MouseButton::Left;
    case 2:
      return shell::MouseButton::Middle;
    case 3:
      return shell::MouseButton::Right;
    case 8:
      return shell::MouseButton::Back;
    case 9:
      return shell::MouseButton::Forward;
    default:
      return shell::MouseButton::Other;
  }
}

// A null window or a reported scale below 1 both give 1, so event coordinates are never multiplied
// by zero.
int scale_of(GdkWindow* window) { return window != nullptr ? std::max(1, gdk_window_get_scale_factor(window)) : 1; }

}  // namespace

// The constructor is private, so the shared_ptr is made from `new` rather than `make_shared`. If
// `build` fails, the half-built tray is dropped here and its destructor disconnects whatever
// handlers were already connected.
Result<std::shared_ptr<GtkTray>> GtkTray::create(const shell::TrayConfig& config, shell::EventLoop& loop) {
  std::shared_ptr<GtkTray> tray(new GtkTray(config, loop));
  if (auto status = tray->build(); !status) return status.error();
  return tray;
}

GtkTray::GtkTray(const shell::TrayConfig& config, shell::EventLoop& loop) : config_(config), loop_(loop) {}

Status GtkTray::build() {
  if (config_.icon) {
    icon_ = pixbuf_from_image(*config_.icon);
    if (!icon_) return Error{kIconPixelsMismatch};
  }
  // The status icon creates its XEmbed plug as a new top-level; spotting it lets us
  // report pointer enter, motion and leave, which GtkStatusIcon does not.
  GList* before = gtk_window_list_toplevels();
  // The status icon is created between two snapshots of the top-level windows, so any new
  // top-level in the second snapshot belongs to it.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  status_icon_ = adopt(gtk_status_icon_new());
  G_GNUC_END_IGNORE_DEPRECATIONS
  GList* after = gtk_window_list_toplevels();
  // Looked up by name: GtkPlug's header would bring in Xlib and its macros.
  const GType plug_type = g_type_from_name("GtkPlug");
  // A window counts as the plug only if it is absent from the first list and is a GtkPlug. If the
  // type name is not registered, `plug_type` is 0 and `plug_` stays null. The tray then still
  // reports clicks but no enter, leave or motion. If several plugs appear, the last one wins.
  for (GList* item = after; item != nullptr; item = item->next) {
    if (g_list_find(before, item->data) == nullptr && plug_type != 0 &&
        G_TYPE_CHECK_INSTANCE_TYPE(item->data, plug_type)) {
      plug_ = GTK_WIDGET(item->data);
    }
  }
  // `gtk_window_list_toplevels` does not reference the windows, so only the list cells are freed.
  // Both lists are freed before the failure check below, so an early return leaks neither.
  g_list_free(before);
  g_list_free(after);
  if (!status_icon_) return Error{"the status icon could not be created"};

  // Every handler gets `this` as its data, which lets the destructor remove them all with one
  // disconnect by data on each object.
  g_signal_connect(status_icon_.get(), "button-press-event", G_CALLBACK((c_edge<&on_press>)), this);
  g_signal_connect(status_icon_.get(), "button-release-event", G_CALLBACK((c_edge<&on_release>)), this);
  g_signal_connect(status_icon_.get(), "size-changed", G_CALLBACK((c_edge<&on_size_changed>)), this);
  if (plug_ != nullptr) {
    // The plug has to select crossing and motion events before GDK delivers them to it.
    gtk_widget_add_events(plug_, GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_POINTER_MOTION_MASK);
    g_signal_connect(plug_, "enter-notify-event", G_CALLBACK((c_edge<&on_crossing>)), this);
    g_signal_connect(plug_, "leave-notify-event", G_CALLBACK((c_edge<&on_crossing>)), this);
    g_signal_connect(plug_, "motion-notify-event", G_CALLBACK((c_edge<&on_motion>)), this);
  }

  // The icon's name (the class trays sort and remember icons by) goes straight onto
  // the plug's window. gtk_status_icon_set_name() would unrealise the realised plug and
  // realise it anew, and a tray icon realised twice has its updates thawed once more
  // than they were frozen when the tray maps it: a Gdk-CRITICAL on every start.
  if (plug_ != nullptr) set_window_class(gtk_widget_get_window(plug_), config_.id);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_status_icon_set_title(status_icon_.get(), config_.tooltip.value_or(config_.id).c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
  render();
  update_tooltip();
  rebuild_menu();
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_status_icon_set_visible(status_icon_.get(), TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return {};
}

GtkTray::~GtkTray() {
  // Handlers are disconnected first, so no signal emitted while the icon hides can reach a tray
  // that is being destroyed.
  if (plug_ != nullptr) g_signal_handlers_disconnect_by_data(plug_, this);
  if (status_icon_) {
    g_signal_handlers_disconnect_by_data(status_icon_.get(), this);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(status_icon_.get(), FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  // The menu is a top-level widget, so releasing the pointer is not enough to remove it; it has to
  // be destroyed explicitly.
  if (menu_) gtk_widget_destroy(GTK_WIDGET(menu_.get()));
}

// ---- picture --------------------------------------------------------------------

std::string title_for_drawing(const std::string& title) {
  // Unicode white space too (no-break and ideographic spaces), so a title of any
  // kind of blanks draws no empty band. Invalid UTF-8 is drawn as given.
  if (!g_utf8_validate(title.data(), static_cast<gssize>(title.size()), nullptr)) return title;
  const char* begin = title.data();
  const char* end = title.data() + title.size();
  while (begin < end && g_unichar_isspace(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    // With `end > begin` there is always a previous character, so a null here can only come from
    // malformed input that has already passed validation. The loop stops on null as well.
    const char* last = g_utf8_find_prev_char(begin, end);
    if (last == nullptr || !g_unichar_isspace(g_utf8_get_char(last))) break;
    end = last;
  }
  return std::string(begin, end);
}

GObjectPtr<GdkPixbuf> compose_tray_picture(GdkPixbuf* icon, const std::string& given_title, int size) {
  const std::string title = title_for_drawing(given_title);
  // Sizes below 8 are raised to 8, so the band and the font loop always have a few pixels to work
  // in.
  size = std::max(size, 8);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  if (icon != nullptr) {
    // The icon is fitted into the square and centred. A 48×32 icon at size 24 gets scale min(0.5,
    // 0.75) = 0.5, is drawn at 24×16 and is offset by (0, 4).
    const double scale = std::min(static_cast<double>(size) / gdk_pixbuf_get_width(icon),
                                  static_cast<double>(size) / gdk_pixbuf_get_height(icon));
    cairo_save(cr);
    cairo_translate(cr, (size - gdk_pixbuf_get_width(icon) * scale) / 2,
                    (size - gdk_pixbuf_get_height(icon) * scale) / 2);
    cairo_scale(cr, scale, scale);
    gdk_cairo_set_source_pixbuf(cr, icon, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
  }
  if (!title.empty()) {
    // A dark band over the lower part of the icon with the title in white: the tray
    // gives each icon a square slot and has no room for text beside it.
    const double band = icon != nullptr ? std::round(size * 0.5) : size;
    cairo_set_source_rgba(cr, 0.1, 0.1, 0.12, 0.85);
    cairo_rectangle(cr, 0, size - band, size, band);
    cairo_fill(cr);

    PangoLayout* layout = pango_cairo_create_layout(cr);
    pango_layout_set_text(layout, title.c_str(), -1);
    // Leaves a one-pixel margin on each side; the drawing starts at x = 1 to match.
    pango_layout_set_width(layout, (size - 2) * PANGO_SCALE);
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
    // The largest bold face whose line fits the band.
    int font_px = static_cast<int>(band * 0.8);
    PangoFontDescription* font = pango_font_description_from_string("Sans Bold");
    int text_width = 0, text_height = 0;
    for (; font_px > 5; --font_px) {
      pango_font_description_set_absolute_size(font, font_px * PANGO_SCALE);
      pango_layout_set_font_description(layout, font);
      pango_layout_get_pixel_size(layout, &text_width, &text_height);
      if (text_height <= band && !pango_layout_is_ellipsized(layout)) break;
    }
    pango_font_description_free(font);
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    // Centres the measured line in the band. If the text is taller than the band, the offset is
    // negative and the text rises above it.
    cairo_move_to(cr, 1, size - band + (band - text_height) / 2);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
  }
  // The cairo context is destroyed and the surface flushed before the pixels are copied, so every
  // drawing operation has reached the surface.
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  auto picture = adopt(gdk_pixbuf_get_from_surface(surface, 0, 0, size, size));
  cairo_surface_destroy(surface);
  return picture;
}

void GtkTray::render() {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (size_ <= 0) size_ = gtk_status_icon_get_size(status_icon_.get());
  const int size = size_ > 0 ? size_ : kDefaultTraySize;
  const std::string title = title_for_drawing(config_.title.value_or(""));
  // There are three cases: with neither icon nor title a generic themed icon is shown; with an
  // icon and no title the icon is shown as given; with a title a composed picture is shown.
  if (!icon_ && title.empty()) {
    shown_.reset();
    gtk_status_icon_set_from_icon_name(status_icon_.get(), "application-x-executable");
  } else if (title.empty()) {
    shown_ = retain(icon_.get());
    gtk_status_icon_set_from_pixbuf(status_icon_.get(), shown_.get());
  } else {
    // Drawn at device pixels so the text stays sharp on scaled displays.
    int scale = 1;
    if (plug_ != nullptr) scale = std::max(1, gtk_widget_get_scale_factor(plug_));
    // For example, a 24 px slot on a display with scale factor 2 is drawn at 48 px.
    shown_ = compose_tray_picture(icon_.get(), title, size * scale);
    gtk_status_icon_set_from_pixbuf(status_icon_.get(), shown_.get());
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void GtkTray::update_tooltip() {
  std::string text = config_.tooltip.value_or("");
  // The tooltip joins the tooltip text and the untrimmed title. For example, tooltip "Notes" and
  // title "3" give "Notes\n3", and an empty title adds nothing.
  if (config_.title && !config_.title->empty()) text += (text.empty() ? "" : "\n") + *config_.title;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (text.empty()) {
    // Turning the tooltip off also clears any text set earlier.
    gtk_status_icon_set_has_tooltip(status_icon_.get(), FALSE);
  } else {
    gtk_status_icon_set_tooltip_text(status_icon_.get(), text.c_str());
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void GtkTray::rebuild_menu() {
  // The old menu is destroyed before the new one is built. With no menu configured, `menu_` stays
  // empty and clicks open nothing.
  if (menu_) gtk_widget_destroy(GTK_WIDGET(menu_.get()));
  menu_.reset();
  if (!config_.menu) return;
  menu_ = build_gtk_menu(*config_.menu, config_.on_menu_event, loop_);
}

// ---- properties -----------------------------------------------------------------

Status GtkTray::set_icon(std::optional<shell::Image> icon) {
  // The image is converted before anything is stored, so on a pixel mismatch both `icon_` and
  // `config_.icon` keep their previous values.
  GObjectPtr<GdkPixbuf> pixbuf;
  if (icon) {
    pixbuf = pixbuf_from_image(*icon);
    if (!pixbuf) return Error{kIconPixelsMismatch};
  }
  icon_ = std::move(pixbuf);
  config_.icon = std::move(icon);
  render();
  return {};
}

Status GtkTray::set_icon_as_template(bool is_template) {
  // XEmbed trays show icons in their own colours; the flag is kept for queries only.
  config_.icon_is_template = is_template;
  return {};
}

// The title is part of both the picture and the tooltip, so both are refreshed.
Status GtkTray::set_title(std::optional<std::string> title) {
  config_.title = std::move(title);
  render();
  update_tooltip();
  return {};
}

Status GtkTray::set_tooltip(std::optional<std::string> tooltip) {
  config_.tooltip = std::move(tooltip);
  update_tooltip();
  return {};
}

Status GtkTray::set_menu(std::optional<shell::Menu> menu) {
  config_.menu = std::move(menu);
  rebuild_menu();
  return {};
}

Status GtkTray::set_show_menu_on_left_click(bool on) {
  config_.menu_on_left_click = on;
  return {};
}

Status GtkTray::set_visible(bool visible) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_status_icon_set_visible(status_icon_.get(), visible);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return {};
}

bool GtkTray::embedded() const {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return gtk_status_icon_is_embedded(status_icon_.get());
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// ---- pointer events -------------------------------------------------------------

shell::TrayRect GtkTray::icon_rect() const {
  GdkRectangle area{};
  gboolean known = FALSE;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  known = gtk_status_icon_get_geometry(status_icon_.get(), nullptr, &area, nullptr);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!known) return {};
  const int scale = plug_ != nullptr ? std::max(1, gtk_widget_get_scale_factor(plug_)) : 1;
  return {static_cast<double>(area.x * scale), static_cast<double>(area.y * scale),
          static_cast<double>(area.width * scale), static_cast<double>(area.height * scale)};
}

// Without a handler nothing is posted. The icon rectangle is read now, when the event happens. The
// handler is copied into the task, so a config change before the task runs does not affect events
// already queued.
void GtkTray::deliver(shell::TrayEvent event) {
  if (!config_.on_tray_event) return;
  event.icon_rect = icon_rect();
  // Handlers run from the event loop, after GTK has finished with the pointer event.
  loop_.post([handler = config_.on_tray_event, event] { handler(event); });
}

gboolean GtkTray::on_press(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  const int scale = scale_of(event->window);
  shell::TrayEvent out;
  out.button = button_of(event->button);
  out.x = event->x_root * scale;
  out.y = event->y_root * scale;
  // GDK sends a plain press for each click before it sends the double-press. A double click
  // therefore delivers two Pressed clicks and then one DoubleClick, and the DoubleClick never
  // opens the menu. Triple-presses are swallowed without an event.
  if (event->type == GDK_2BUTTON_PRESS) {
    out.kind = shell::TrayEventKind::DoubleClick;
    tray->deliver(out);
    return TRUE;
  }
  if (event->type != GDK_BUTTON_PRESS) return TRUE;
  out.kind = shell::TrayEventKind::Click;
  out.state = shell::ButtonState::Pressed;
  tray->deliver(out);
  // The menu opens on the secondary button, or on the primary button when the config asks for it.
  // The Pressed event has already been posted at this point.
  const bool wants_menu = event->button == 3 || (event->button == 1 && tray->config_.menu_on_left_click);
  if (wants_menu && tray->menu_) {
    // Passing the triggering event lets GTK place the menu at the pointer and take the grab from
    // this press.
    gtk_menu_popup_at_pointer(tray->menu_.get(), reinterpret_cast<GdkEvent*>(event));
  }
  // Handled here: GtkStatusIcon's own activate / popup-menu emissions are not used.
  return TRUE;
}

gboolean GtkTray::on_release(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  const int scale = scale_of(event->window);
  shell::TrayEvent out;
  out.kind = shell::TrayEventKind::Click;
  out.button = button_of(event->button);
  out.state = shell::ButtonState::Released;
  out.x = event->x_root * scale;
  out.y = event->y_root * scale;
  tray->deliver(out);
  return TRUE;
}

// Returning TRUE tells GtkStatusIcon that the picture was redrawn for the new size, so GTK does
// not scale the old picture itself.
gboolean GtkTray::on_size_changed(GtkStatusIcon*, gint size, gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  tray->size_ = size;
  tray->render();
  return TRUE;
}

gboolean GtkTray::on_crossing(GtkWidget*, GdkEventCrossing* event, gpointer self) {
  const int scale = scale_of(event->window);
  shell::TrayEvent out;
  out.kind = event->type == GDK_ENTER_NOTIFY ? shell::TrayEventKind::Enter : shell::TrayEventKind::Leave;
  out.x = event->x_root * scale;
  out.y = event->y_root * scale;
  static_cast<GtkTray*>(self)->deliver(out);
  // FALSE lets the plug's other handlers see crossing and motion events as well.
  return FALSE;
}

gboolean GtkTray::on_motion(GtkWidget*, GdkEventMotion* event, gpointer self) {
  const int scale = scale_of(event->window);
  shell::TrayEvent out;
  out.kind = shell::TrayEventKind::Move;
  out.x = event->x_root * scale;
  out.y = event->y_root * scale;
  static_cast<GtkTray*>(self)->deliver(out);
  return FALSE;
}

}  // namespace quillet::backends::gtk
