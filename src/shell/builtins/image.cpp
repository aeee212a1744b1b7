// "plugin:image|...": RGBA images held in the resource table.
#include <fstream>
#include <iterator>

#include "shell/builtins/images.hpp"
#include "util/png/png.hpp"

namespace quillet::shell::builtins {

// Decodes PNG bytes and keeps the decoder's RGBA pixels with its width and height; decoding errors
// are passed on unchanged.
Result<Image> decode_png(const Bytes& bytes) {
  auto decoded = png::decode(bytes);
  if (!decoded) return decoded.error();
  return Image{std::move(decoded->rgba), decoded->width, decoded->height};
}

// Accepts three forms, tried in order: a number is a resource id, an object with "rgba" is raw
// pixels, and an array is PNG bytes. Every failure except a missing resource or a decode error is
// reported as an invalid argument named by `key`.
Result<Image> image_arg(App& app, const Invocation& call, const Json& value, std::string_view key) {
  auto invalid = [&](const std::string& reason) { return Error{invalid_args(key, short_command(call), reason)}; };
  if (value.is_number()) {
    auto rid = json_as<uint32_t>(value);
    if (!rid) return invalid(rid.error().message);
    // The id is looked up in the caller window's resource table, so ids from another window's
    // table are not found.
    auto image = app.resources(call.window_label).get<ImageResource>(*rid);
    if (!image) return image.error();
    // Returns a copy of the stored image, so later changes to the resource do not reach it.
    return (*image)->image;
  }
  if (value.is_object() && value.contains("rgba")) {
    auto rgba = json_as<Bytes>(value["rgba"]);
    if (!rgba) return invalid("`rgba`: " + rgba.error().message);
    // An absent width or height is passed to json_as as null, so its conversion error is reported
    // with the field name.
    auto width = json_as<uint32_t>(value.contains("width") ? value["width"] : Json());
    if (!width) return invalid("`width`: " + width.error().message);
    auto height = json_as<uint32_t>(value.contains("height") ? value["height"] : Json());
    if (!height) return invalid("`height`: " + height.error().message);
    Image image{std::move(*rgba), *width, *height};
    // Checked here so an image whose pixel data and size disagree is never passed on.
    if (!image.size_matches()) return invalid("the RGBA data does not match the size");
    return image;
  }
  if (value.is_array()) {
    auto bytes = json_as<Bytes>(value);
    if (!bytes) return invalid(bytes.error().message);
    // Any other array is taken as the bytes of a PNG file.
    return decode_png(*bytes);
  }
  return invalid("expected an image resource id, RGBA data or PNG bytes");
}

namespace {

Result<std::shared_ptr<ImageResource>> image_of(App& app, const Invocation& call) {
  auto rid = arg<uint32_t>(call, "rid");
  if (!rid) return rid.error();
  // Looks up the "rid" argument in the caller window's table; a wrong type or a missing record
  // fails the command.
  return app.resources(call.window_label).get<ImageResource>(*rid);
}

Answer add_image(App& app, const Invocation& call, Image image) {
  // Stores the image in the caller window's table and answers the new resource id.
  return Json(app.resources(call.window_label).add(std::make_shared<ImageResource>(std::move(image))));
}

}  // namespace

std::unique_ptr<Plugin> make_image_family() {
  CommandMap commands{
      {"new",
       [](App& app, const Invocation& call) -> Result<Answer> {
         auto rgba = arg<Bytes>(call, "rgba");
         if (!rgba) return rgba.error();
         auto width = arg<uint32_t>(call, "width");
         if (!width) return width.error();
         auto height = arg<uint32_t>(call, "height");
         if (!height) return height.error();
         Image image{std::move(*rgba), *width, *height};
         // The same size check as image_arg, reported against the "rgba" argument of "new".
         if (!image.size_matches()) return Error{invalid_args("rgba", "new", "the RGBA data does not match the size")};
         return add_image(app, call, std::move(image));
       }},
      {"from_bytes",
       [](App& app, const Invocation& call) -> Result<Answer> {
         Bytes bytes;
         // A binary payload is taken as the PNG bytes directly; otherwise they come from the
         // "bytes" argument.
         if (auto* raw = std::get_if<Bytes>(&call.payload)) {
           bytes = *raw;
         } else {
           auto given = arg<Bytes>(call, "bytes");
           if (!given) return given.error();
           bytes = std::move(*given);
         }
         auto image = decode_png(bytes);
         if (!image) return image.error();
         return add_image(app, call, std::move(*image));
       }},
      {"from_path",
       [](App& app, const Invocation& call) -> Result<Answer> {
         auto path = arg<std::string>(call, "path");
         if (!path) return path.error();
         std::ifstream file(*path, std::ios::binary);
         // A path that cannot be opened fails with its name in the text.
         if (!file) return Error{"failed to read " + *path};
         // Reads the whole file in binary mode before decoding.
         Bytes bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
         auto image = decode_png(bytes);
         if (!image) return image.error();
         return add_image(app, call, std::move(*image));
       }},
      {"rgba",
       [](App& app, const Invocation& call) -> Result<Answer> {
         auto image = image_of(app, call);
         if (!image) return image.error();
         // Answers the stored pixel bytes as they are, not wrapped in JSON.
         return Answer((*image)->image.rgba);
       }},
      {"size",
       [](App& app, const Invocation& call) -> Result<Answer> {
         auto image = image_of(app, call);
         if (!image) return image.error();
         // Answers the stored dimensions as {"width", "height"}.
         return Answer(Json{{"width", (*image)->image.width}, {"height", (*image)->image.height}});
       }},
  };
  return std::make_unique<CommandFamily>("image", std::move(commands));
}

}  // namespace quillet::shell::builtins
