/*
 * Publishes a tray icon on the session bus as a StatusNotifierItem object, with a dbusmenu object
 * beside it for its menu. create checks the icon and constructs the item, which renders its
 * pixmaps and builds a GTK menu, then exports both objects and claims a unique bus name; once the
 * name is acquired, the item registers with the watcher. Hosts read properties and call methods
 * through the static GDBus trampolines, which dispatch to member functions reading config_, while
 * the setters change config_ and emit the matching signals. The program's tray, menu and failure
 * handlers run in tasks posted to the event loop rather than inside the D-Bus callbacks.
 */
#include "backends/gtk/sni_item.hpp"
#include "backends/gtk/c_edge.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>

#include "backends/gtk/gtk_menu.hpp"
#include "backends/gtk/gtk_tray.hpp"
#include "backends/gtk/monitors.hpp"
#include "backends/gtk/pixbuf.hpp"

namespace quillet::backends::gtk {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Time allowed for the watcher to answer RegisterStatusNotifierItem; a call past it ends with an
// error and the item fails.
constexpr int kWatcherTimeoutMs = 5000;
// A titled picture is drawn at the sizes panels commonly ask for; hosts pick the
// nearest and scale it.
constexpr int kTitledSizes[] = {22, 44};

// The interfaces exported on the bus; GDBus checks incoming arguments against these signatures, so
// the g_variant_get formats below can assume them.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>
)XML";

// Lets a unique_ptr release parsed node info, ignoring null.
struct NodeInfoUnref {
  void operator()(GDBusNodeInfo* info) const {
    if (info != nullptr) g_dbus_node_info_unref(info);
  }
};

// Parsed once; the interface descriptions live for the process.
GDBusNodeInfo* introspection() {
  // Function-local static, parsed on first use and kept until exit; null if the XML does not
  // parse, which export_objects reports as an error.
  static std::unique_ptr<GDBusNodeInfo, NodeInfoUnref> info(g_dbus_node_info_new_for_xml(kIntrospection, nullptr));
  return info.get();
}

// Numbers each item created in the process, so two items never ask for the same bus name.
std::atomic<int> item_counter{0};

// Packs pixmaps as the a(iiay) array of (width, height, ARGB bytes); an empty list gives an empty
// array, used for the overlay, attention and tooltip pictures.
GVariant* pixmaps_variant(const std::vector<SniPixmap>& pixmaps) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (const auto& pixmap : pixmaps) {
    // The bytes are copied into the new variant, so the pixmap may change afterwards.
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.argb.data(), pixmap.argb.size(), sizeof(uint8_t));
    g_variant_builder_add(&builder, "(ii@ay)", pixmap.width, pixmap.height, bytes);
  }
  return g_variant_builder_end(&builder);
}

// dbusmenu lets a caller ask for a subset of properties; a null or empty name list means every
// property is wanted.
bool wanted(GVariant* names, const char* name) {
  if (names == nullptr || g_variant_n_children(names) == 0) return true;
  // The array is a shallow copy whose strings belong to the variant, so only the array itself is
  // freed.
  const gchar** list = g_variant_get_strv(names, nullptr);
  bool found = g_strv_contains(list, name);
  g_free(list);
  return found;
}

// Host coordinates are in the desktop's logical pixels, like GDK's root coordinates;
// the tray handler works in physical pixels.
double physical_scale() {
  // The primary monitor's scale, at least 1, such as 2 on a doubled display; with no display or
  // monitor the factor is 1.
  auto monitor = primary_monitor(gdk_display_get_default());
  return monitor ? std::max(1.0, monitor->scale_factor) : 1.0;
}

}  // namespace

// Converts an 8-bit pixbuf to ARGB byte order row by row: an RGBA pixel (10, 20, 30, 128) becomes
// 128, 10, 20, 30. A null pixbuf or another sample depth gives an empty 0x0 pixmap.
SniPixmap sni_pixmap_from_pixbuf(GdkPixbuf* pixbuf) {
  SniPixmap out;
  if (pixbuf == nullptr || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) return out;
  out.width = gdk_pixbuf_get_width(pixbuf);
  out.height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  // Without a 4-channel alpha layout each pixel is read as RGB and written fully opaque.
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf) && channels == 4;
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  out.argb.reserve(static_cast<std::size_t>(out.width) * out.height * 4);
  for (int y = 0; y < out.height; ++y) {
    // Rows are located by rowstride, because a pixbuf may pad each row beyond width times
    // channels.
    const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < out.width; ++x) {
      const guint8* p = row + static_cast<std::ptrdiff_t>(x) * channels;
      out.argb.push_back(alpha ? p[3] : 0xff);
      out.argb.push_back(p[0]);
      out.argb.push_back(p[1]);
      out.argb.push_back(p[2]);
    }
  }
  return out;
}

// Doubles each underscore, since a single '_' marks a mnemonic in dbusmenu labels: "Save_as"
// becomes "Save__as" and shows as written.
std::string dbusmenu_label(const std::string& label) {
  std::string out;
  out.reserve(label.size());
  for (char c : label) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// ---- life -------------------------------------------------------------------------

Result<std::unique_ptr<SniItem>> SniItem::create(GDBusConnection* bus, const shell::TrayConfig& config,
                                                 shell::EventLoop& loop, FailureHandler on_failure) {
  // Fails before constructing anything when there is no bus or the icon's pixel count does not
  // match its size, so render can rely on the icon.
  if (bus == nullptr) return Error{"no session bus"};
  if (config.icon && !pixbuf_from_image(*config.icon)) return Error{kIconPixelsMismatch};
  std::unique_ptr<SniItem> item(new SniItem(bus, config, loop, std::move(on_failure)));
  // On an export error the unique_ptr deletes the item, and the destructor unregisters whatever
  // was already exported.
  if (auto status = item->export_objects(); !status) return status.error();
  return item;
}

// alive_ holds a pointer back to this item; asynchronous callbacks keep only weak references to it
// and check it before touching the item.
SniItem::SniItem(GDBusConnection* bus, const shell::TrayConfig& config, shell::EventLoop& loop,
                 FailureHandler on_failure)
    : bus_(retain(bus)),
      config_(config),
      loop_(loop),
      on_failure_(std::move(on_failure)),
      alive_(std::make_shared<SniItem*>(this)) {
  // For example "org.kde.StatusNotifierItem-4242-1" for the first item of process 4242.
  bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++item_counter);
  // Pixmaps and the GTK menu exist before export, so a host's first property read already sees
  // them.
  render();
  if (config_.menu) gtk_menu_ = build_gtk_menu(*config_.menu, config_.on_menu_event, loop_);
}

Status SniItem::export_objects() {
  GDBusNodeInfo* info = introspection();
  if (info == nullptr) return Error{"the item's D-Bus description does not parse"};
  // Static because GDBus keeps using a vtable for as long as the object stays registered; the
  // set-property slot is null because every property is read-only.
  static const GDBusInterfaceVTable item_vtable{on_item_call, on_item_get, nullptr, {}};
  static const GDBusInterfaceVTable menu_vtable{on_menu_call, on_menu_get, nullptr, {}};
  // One error slot serves both registrations; it is still null after a successful first one.
  GError* raw_error = nullptr;
  item_registration_ =
      g_dbus_connection_register_object(bus_.get(), kItemPath, g_dbus_node_info_lookup_interface(info, kItemInterface),
                                        &item_vtable, this, nullptr, &raw_error);
  // A zero id means the export failed; the GErrorPtr owns the error, so it is freed once its text
  // has been read.
  if (item_registration_ == 0) return Error{"cannot export the tray item: " + error_text(GErrorPtr(raw_error).get())};
  menu_registration_ =
      g_dbus_connection_register_object(bus_.get(), kMenuPath, g_dbus_node_info_lookup_interface(info, kMenuInterface),
                                        &menu_vtable, this, nullptr, &raw_error);
  if (menu_registration_ == 0) return Error{"cannot export the tray menu: " + error_text(GErrorPtr(raw_error).get())};

  // The name is ours alone (pid and a counter); the watcher learns of the item once
  // the bus has given it to us.
  name_owner_ = g_bus_own_name_on_connection(
      bus_.get(), bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      +[](GDBusConnection*, const gchar*, gpointer self) {
        // From here on register_with_watcher may proceed.
        auto* item = static_cast<SniItem*>(self);
        item->name_acquired_ = true;
        item->register_with_watcher();
      },
      +[](GDBusConnection*, const gchar*, gpointer self) {
        // Runs when the name cannot be taken or is later lost; with DO_NOT_QUEUE the item does not
        // wait for a current owner to let go.
        static_cast<SniItem*>(self)->fail("the bus did not give the item its name");
      },
      this, nullptr);
  // Success means both objects are exported; name ownership and watcher registration finish later,
  // in callbacks.
  return {};
}

// The shared pointer is cleared first, so a watcher reply arriving later finds null and does
// nothing.
SniItem::~SniItem() {
  *alive_ = nullptr;
  // Releasing the name stops its callbacks, which hold this item as raw user data with no destroy
  // notify.
  if (name_owner_ != 0) g_bus_unown_name(name_owner_);
  if (item_registration_ != 0) g_dbus_connection_unregister_object(bus_.get(), item_registration_);
  if (menu_registration_ != 0) g_dbus_connection_unregister_object(bus_.get(), menu_registration_);
  // The GTK menu widget is destroyed here, as set_menu does before replacing it.
  if (gtk_menu_) gtk_widget_destroy(GTK_WIDGET(gtk_menu_.get()));
}

void SniItem::register_with_watcher() {
  if (!name_acquired_) return;  // registers as soon as the name is ours
  // The reply may come after the item is gone, so the callback gets a heap-held weak reference to
  // alive_ instead of this.
  auto* alive = new std::weak_ptr<SniItem*>(alive_);
  g_dbus_connection_call(
      bus_.get(), kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kWatcherTimeoutMs, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        // Owning the weak reference here frees it on every path, including when the item is
        // already gone.
        std::unique_ptr<std::weak_ptr<SniItem*>> holder(static_cast<std::weak_ptr<SniItem*>*>(data));
        GError* raw_error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error);
        GErrorPtr error(raw_error);
        // Only the error matters; a successful reply carries nothing used here.
        if (reply != nullptr) g_variant_unref(reply);
        auto strong = holder->lock();
        // Expired or cleared means the item was destroyed, so the result is dropped.
        if (!strong || *strong == nullptr) return;
        if (error) (*strong)->fail("the watcher did not register the item: " + error_text(error.get()));
      },
      alive);
}

void SniItem::fail(const std::string& why) {
  // Reports at most once per item, and never without a handler; later failures are dropped.
  if (failed_ || !on_failure_) return;
  failed_ = true;
  // Posted: the owner replaces this item, which must not happen inside its own callback.
  loop_.post([handler = on_failure_, why] { handler(why); });
}

void SniItem::emit(const char* path, const char* interface, const char* signal, GVariant* args) {
  // A null destination broadcasts the signal; a floating args variant is consumed by the call.
  g_dbus_connection_emit_signal(bus_.get(), nullptr, path, interface, signal, args, nullptr);
}

// ---- picture and properties --------------------------------------------------------

void SniItem::render() {
  // Rebuilt from scratch on every icon or title change; when nothing can be drawn pixmaps_ stays
  // empty, and IconName then names a stock icon.
  pixmaps_.clear();
  GObjectPtr<GdkPixbuf> icon;
  // create and set_icon reject mismatched images before they reach config_, so a configured icon
  // gives a pixbuf here.
  if (config_.icon) icon = pixbuf_from_image(*config_.icon);
  const std::string title = config_.title.value_or("");
  if (title.empty()) {
    if (icon) pixmaps_.push_back(sni_pixmap_from_pixbuf(icon.get()));
    return;
  }
  // Hosts show no text beside the icon, so the title is drawn into it, as in the
  // XEmbed tray.
  for (int size : kTitledSizes) {
    // One picture per size, 22 and 44 pixels; icon may be null, drawing the title alone, and a
    // size that yields no picture is left out.
    auto picture = compose_tray_picture(icon.get(), title, size);
    if (picture) pixmaps_.push_back(sni_pixmap_from_pixbuf(picture.get()));
  }
}

// Answers a host's property read from config_ and the rendered pixmaps with a new floating
// variant, or null for a name not handled here.
GVariant* SniItem::item_property(const std::string& name) {
  const std::string tooltip = config_.tooltip.value_or("");
  const std::string title = config_.title.value_or("");
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(program_invocation_short_name);
  // Falls back from title to tooltip to config_.id: with no title and tooltip "Sync" the host sees
  // "Sync".
  if (name == "Title") {
    return g_variant_new_string(!title.empty()     ? title.c_str()
                                : !tooltip.empty() ? tooltip.c_str()
                                                   : config_.id.c_str());
  }
  // Hosts may hide a Passive item; set_visible announces changes with NewStatus.
  if (name == "Status") return g_variant_new_string(visible_ ? "Active" : "Passive");
  if (name == "WindowId") return g_variant_new_int32(0);
  // A stock icon name only when there is no picture; with pixmaps the name is empty so hosts use
  // IconPixmap.
  if (name == "IconName") return g_variant_new_string(pixmaps_.empty() ? "application-x-executable" : "");
  if (name == "IconPixmap") return pixmaps_variant(pixmaps_);
  if (name == "IconThemePath" || name == "OverlayIconName" || name == "AttentionIconName" ||
      name == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmaps_variant({});
  if (name == "ToolTip") {
    // The structure is icon name, icon pixmaps, heading and text: the tooltip fills the heading
    // and the title the text below it.
    return g_variant_new("(s@a(iiay)ss)", "", pixmaps_variant({}), tooltip.c_str(), title.c_str());
  }
  // Tells the host that a primary click opens the menu, which is what Activate does when this flag
  // is set.
  if (name == "ItemIsMenu") return g_variant_new_boolean(config_.menu_on_left_click);
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

GVariant* SniItem::menu_property(const std::string& name) {
  // The dbusmenu protocol version, with fixed left-to-right text and normal status.
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

Status SniItem::set_icon(std::optional<shell::Image> icon) {
  // Checked before anything changes, so a rejected icon leaves the current picture and config_ as
  // they were.
  if (icon && !pixbuf_from_image(*icon)) return Error{kIconPixelsMismatch};
  config_.icon = std::move(icon);
  render();
  // Hosts learn of the change only by this signal, after which they read IconPixmap again.
  emit(kItemPath, kItemInterface, "NewIcon", nullptr);
  return {};
}

Status SniItem::set_icon_as_template(bool is_template) {
  // Hosts show pixmaps in their own colours; the flag is kept for queries only.
  config_.icon_is_template = is_template;
  return {};
}

Status SniItem::set_title(std::optional<std::string> title) {
  config_.title = std::move(title);
  // The title is drawn into the pixmaps and read by the Title and ToolTip properties, so one
  // change raises three signals.
  render();
  emit(kItemPath, kItemInterface, "NewIcon", nullptr);
  emit(kItemPath, kItemInterface, "NewTitle", nullptr);
  emit(kItemPath, kItemInterface, "NewToolTip", nullptr);
  return {};
}

Status SniItem::set_tooltip(std::optional<std::string> tooltip) {
  config_.tooltip = std::move(tooltip);
  emit(kItemPath, kItemInterface, "NewToolTip", nullptr);
  emit(kItemPath, kItemInterface, "NewTitle", nullptr);  // the title falls back to the tooltip
  return {};
}

Status SniItem::set_menu(std::optional<shell::Menu> menu) {
  config_.menu = std::move(menu);
  // The old widget is destroyed before a new one is built; with no menu gtk_menu_ stays empty and
  // popups do nothing.
  if (gtk_menu_) gtk_widget_destroy(GTK_WIDGET(gtk_menu_.get()));
  gtk_menu_.reset();
  if (config_.menu) gtk_menu_ = build_gtk_menu(*config_.menu, config_.on_menu_event, loop_);
  // Each change bumps the revision GetLayout reports; LayoutUpdated with parent 0 tells hosts to
  // fetch the whole tree again.
  ++menu_revision_;
  emit(kMenuPath, kMenuInterface, "LayoutUpdated", g_variant_new("(ui)", menu_revision_, 0));
  return {};
}

Status SniItem::set_show_menu_on_left_click(bool on) {
  // Takes effect at the next Activate and the next ItemIsMenu read; no signal announces it.
  config_.menu_on_left_click = on;
  return {};
}

Status SniItem::set_visible(bool visible) {
  visible_ = visible;
  emit(kItemPath, kItemInterface, "NewStatus", g_variant_new("(s)", visible ? "Active" : "Passive"));
  return {};
}

// ---- the item's methods -------------------------------------------------------------

void SniItem::deliver_click(shell::MouseButton button, int x, int y) {
  // Without a tray handler the click is dropped.
  if (!config_.on_tray_event) return;
  shell::TrayEvent event;
  event.kind = shell::TrayEventKind::Click;
  event.button = button;
  // Some hosts do not say where the click was and send (0, 0).
  event.has_position = x != 0 || y != 0;
  // Host coordinates are scaled to physical pixels: a click at (100, 50) with scale 2 is reported
  // at (200, 100).
  const double scale = physical_scale();
  event.x = x * scale;
  event.y = y * scale;
  // The host reports only a finished activation, so a press and then a release are posted, each
  // with its own copy of the event.
  for (auto state : {shell::ButtonState::Pressed, shell::ButtonState::Released}) {
    event.state = state;
    loop_.post([handler = config_.on_tray_event, event] { handler(event); });
  }
}

void SniItem::popup_menu(int x, int y) {
  if (!gtk_menu_) return;
  GdkWindow* root = gdk_get_default_root_window();
  if (root == nullptr) return;
  // Root coordinates are divided by the root window's scale factor, at least 1: x 400 at scale 2
  // opens the menu at 200.
  const int scale = std::max(1, gdk_window_get_scale_factor(root));
  // A 1x1 rectangle with both gravities north-west puts the menu's top-left corner at the point.
  GdkRectangle at{x / scale, y / scale, 1, 1};
  gtk_menu_popup_at_rect(gtk_menu_.get(), root, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
}

void SniItem::item_method(const std::string& method, GVariant* args, GDBusMethodInvocation* invocation) {
  gint32 x = 0, y = 0;
  if (method == "Activate" || method == "SecondaryActivate" || method == "ContextMenu") {
    // Only these three methods carry a position.
    g_variant_get(args, "(ii)", &x, &y);
  }
  if (method == "Activate") {
    // A primary click opens the menu when configured so, and otherwise reaches the program as a
    // left click.
    if (config_.menu_on_left_click) {
      popup_menu(x, y);
    } else {
      deliver_click(shell::MouseButton::Left, x, y);
    }
  } else if (method == "SecondaryActivate") {
    // A secondary activation is reported as the middle button.
    deliver_click(shell::MouseButton::Middle, x, y);
  } else if (method == "ContextMenu") {
    // The right button is reported as a press only, and the menu opens whether or not a handler
    // exists.
    if (config_.on_tray_event) {
      shell::TrayEvent event;
      event.button = shell::MouseButton::Right;
      event.state = shell::ButtonState::Pressed;
      event.has_position = x != 0 || y != 0;
      event.x = x * physical_scale();
      event.y = y * physical_scale();
      loop_.post([handler = config_.on_tray_event, event] { handler(event); });
    }
    popup_menu(x, y);
  }
  // Scroll: the tray has no use for the wheel.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// ---- the menu's methods ---------------------------------------------------------------

GVariant* SniItem::menu_item_properties(int id, GVariant* names) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  // Id 0 is the root; its one property says its children form a submenu.
  if (id == 0) {
    if (wanted(names, "children-display")) {
      g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    }
  } else {
    // Items are numbered from 1, so id 3 is items[2]; every caller checks the id with
    // menu_item_known first.
    const auto& item = config_.menu->items.at(static_cast<std::size_t>(id - 1));
    if (wanted(names, "type")) g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("standard"));
    if (wanted(names, "label")) {
      g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(dbusmenu_label(item.label).c_str()));
    }
    if (wanted(names, "enabled")) g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(item.enabled));
    // Each item is reported as a visible standard entry.
    if (wanted(names, "visible")) g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&props);
}

// Builds one (id, properties, children) node. Only the root has children, one per item, listed for
// any nonzero depth including -1; depth 0 lists none. With two items, GetLayout(0, -1) gives (0,
// {children-display}, [(1, {...}, []), (2, {...}, [])]).
GVariant* SniItem::menu_layout(int id, int depth, GVariant* names) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (id == 0 && depth != 0 && config_.menu) {
    for (std::size_t i = 0; i < config_.menu->items.size(); ++i) {
      g_variant_builder_add(&children, "v", menu_layout(static_cast<int>(i) + 1, depth - 1, names));
    }
  }
  return g_variant_new("(i@a{sv}av)", id, menu_item_properties(id, names), &children);
}

int SniItem::menu_item_count() const { return config_.menu ? static_cast<int>(config_.menu->items.size()) : 0; }

// Known ids run from 0, the root, to the item count; with no menu only 0 is known.
bool SniItem::menu_item_known(int id) const { return id >= 0 && id <= menu_item_count(); }

void SniItem::reply_unknown_item(GDBusMethodInvocation* invocation, int id) {
  // Unknown ids are answered with InvalidArgs naming the id.
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu item %d", id);
}

// A click on an enabled item runs the menu handler with the item's own id.
void SniItem::menu_item_event(int id, const char* event_id) {
  // Only a "clicked" event on a real item counts; the root and any other event id are ignored.
  if (id < 1 || id > menu_item_count() || g_strcmp0(event_id, "clicked") != 0) return;
  const auto& item = config_.menu->items[static_cast<std::size_t>(id - 1)];
  if (!item.enabled || !config_.on_menu_event) return;
  // The handler gets the item's own id from the menu description, not its dbusmenu number.
  loop_.post([handler = config_.on_menu_event, item_id = item.id] { handler(item_id); });
}

void SniItem::menu_get_layout(GVariant* args, GDBusMethodInvocation* invocation) {
  gint32 parent = 0, depth = 0;
  GVariant* names = nullptr;
  // names comes back as a new reference, released after the reply.
  g_variant_get(args, "(ii@as)", &parent, &depth, &names);
  // An unknown parent is an error; otherwise the subtree from parent is sent with the current
  // revision.
  if (!menu_item_known(parent)) {
    reply_unknown_item(invocation, parent);
  } else {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@(ia{sv}av))", menu_revision_, menu_layout(parent, depth, names)));
  }
  g_variant_unref(names);
}

void SniItem::menu_get_group_properties(GVariant* args, GDBusMethodInvocation* invocation) {
  GVariant* ids = nullptr;
  GVariant* names = nullptr;
  g_variant_get(args, "(@ai@as)", &ids, &names);
  GVariantBuilder out;
  g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
  gsize n = 0;
  const gint32* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
  // An empty id list asks for every node, root included, so ids 0 through the item count are
  // listed.
  if (n == 0) {
    for (int id = 0; id <= menu_item_count(); ++id)
      g_variant_builder_add(&out, "(i@a{sv})", id, menu_item_properties(id, names));
  }
  for (gsize i = 0; i < n; ++i) {
    // Unknown ids are skipped without error; the reply simply lacks them.
    if (menu_item_known(list[i]))
      g_variant_builder_add(&out, "(i@a{sv})", list[i], menu_item_properties(list[i], names));
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
  g_variant_unref(ids);
  g_variant_unref(names);
}

void SniItem::menu_get_property(GVariant* args, GDBusMethodInvocation* invocation) {
  gint32 id = 0;
  const gchar* name = nullptr;
  g_variant_get(args, "(i&s)", &id, &name);
  GVariant* value = nullptr;
  if (menu_item_known(id)) {
    // Asks menu_item_properties for this one name only, then picks its value out of the
    // dictionary.
    const gchar* only[] = {name, nullptr};
    // ref_sink takes the floating variants over so they can be released here after use.
    GVariant* names = g_variant_ref_sink(g_variant_new_strv(only, 1));
    GVariant* props = g_variant_ref_sink(menu_item_properties(id, names));
    value = g_variant_lookup_value(props, name, nullptr);
    g_variant_unref(props);
    g_variant_unref(names);
  }
  // Null when the id is unknown or the item lacks that property, such as children-display on item
  // 1; both become InvalidArgs.
  if (value == nullptr) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "no property %s on menu item %d", name, id);
  } else {
    // The value is wrapped in a v as the GetProperty reply signature requires.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@v)", g_variant_new_variant(value)));
    g_variant_unref(value);
  }
}

void SniItem::menu_event(GVariant* args, GDBusMethodInvocation* invocation) {
  gint32 id = 0;
  const gchar* event_id = nullptr;
  // The event data and timestamp are unused; null pointers skip them.
  g_variant_get(args, "(i&svu)", &id, &event_id, nullptr, nullptr);
  if (!menu_item_known(id)) {
    reply_unknown_item(invocation, id);
  } else {
    menu_item_event(id, event_id);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

void SniItem::menu_event_group(GVariant* args, GDBusMethodInvocation* invocation) {
  GVariantIter* events = nullptr;
  g_variant_get(args, "(a(isvu))", &events);
  GVariantBuilder errors;
  g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
  gint32 id = 0;
  const gchar* event_id = nullptr;
  // Each event is handled as Event would handle it; unknown ids go into idErrors instead of
  // failing the whole call.
  while (g_variant_iter_loop(events, "(i&svu)", &id, &event_id, nullptr, nullptr)) {
    if (menu_item_known(id)) {
      menu_item_event(id, event_id);
    } else {
      g_variant_builder_add(&errors, "i", id);
    }
  }
  g_variant_iter_free(events);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
}

void SniItem::menu_about_to_show(GVariant* args, GDBusMethodInvocation* invocation) {
  gint32 id = 0;
  g_variant_get(args, "(i)", &id);
  if (!menu_item_known(id)) {
    reply_unknown_item(invocation, id);
  } else {
    // needUpdate is always false; changes are announced through LayoutUpdated instead.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  }
}

void SniItem::menu_about_to_show_group(GVariant* args, GDBusMethodInvocation* invocation) {
  GVariantIter* ids = nullptr;
  g_variant_get(args, "(ai)", &ids);
  GVariantBuilder errors;
  g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
  gint32 id = 0;
  while (g_variant_iter_next(ids, "i", &id)) {
    if (!menu_item_known(id)) g_variant_builder_add(&errors, "i", id);
  }
  g_variant_iter_free(ids);
  // No item ever needs an update, so updatesNeeded is empty; idErrors lists the ids that are not
  // known.
  g_dbus_method_invocation_return_value(
      invocation,
      g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), g_variant_builder_end(&errors)));
}

// The dbusmenu methods a host calls, each with its own handler.
void SniItem::menu_method(const std::string& method, GVariant* args, GDBusMethodInvocation* invocation) {
  using Handler = void (SniItem::*)(GVariant*, GDBusMethodInvocation*);
  // Built once; a name not in the table is answered with UnknownMethod.
  static const std::map<std::string, Handler, std::less<>> handlers = {
      {"GetLayout", &SniItem::menu_get_layout},
      {"GetGroupProperties", &SniItem::menu_get_group_properties},
      {"GetProperty", &SniItem::menu_get_property},
      {"Event", &SniItem::menu_event},
      {"EventGroup", &SniItem::menu_event_group},
      {"AboutToShow", &SniItem::menu_about_to_show},
      {"AboutToShowGroup", &SniItem::menu_about_to_show_group},
  };
  auto found = handlers.find(method);
  if (found == handlers.end()) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                          method.c_str());
    return;
  }
  (this->*found->second)(args, invocation);
}

// ---- GDBus trampolines ------------------------------------------------------------------

void SniItem::on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* args, GDBusMethodInvocation* invocation, gpointer self) {
  // GDBus passes the item as user data; the call goes to item_method through guard_c_edge.
  guard_c_edge([&] { static_cast<SniItem*>(self)->item_method(method, args, invocation); });
}

GVariant* SniItem::on_item_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError** error, gpointer self) {
  GVariant* value =
      guard_c_edge([&] { return static_cast<SniItem*>(self)->item_property(name); }, static_cast<GVariant*>(nullptr));
  // A null value, from a name item_property does not handle or from the null fallback given to
  // guard_c_edge, becomes an UnknownProperty error.
  if (value == nullptr) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return value;
}

void SniItem::on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* args, GDBusMethodInvocation* invocation, gpointer self) {
  // Calls on the menu object go to menu_method, which dispatches by name.
  guard_c_edge([&] { static_cast<SniItem*>(self)->menu_method(method, args, invocation); });
}

GVariant* SniItem::on_menu_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError** error, gpointer self) {
  GVariant* value =
      guard_c_edge([&] { return static_cast<SniItem*>(self)->menu_property(name); }, static_cast<GVariant*>(nullptr));
  // As for the item object, a null value becomes UnknownProperty.
  if (value == nullptr) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return value;
}

}  // namespace quillet::backends::gtk
