#pragma once
// Mission content made from blocks: text paragraphs and image references
// rendered into the stored form (HTML "<p>" paragraphs and image tags, one
// per line), the check on image links, the three ways new blocks merge
// into an existing content, and the check and store of uploaded images.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "libs/base/error.h"
#include "modules/uploader/uploader.h"

namespace taskwren::mcpserver {

// Largest image accepted, in bytes (10 MiB); one byte more is refused.
inline constexpr size_t kMaxMissionImageBytes = size_t{10} << 20;

// One block of the tool arguments' "content_blocks".
struct MissionContentBlock {
  std::string Type;  // "text" or "image" (trimmed, any letter case)
  std::string Text;  // paragraph of a text block
  std::string URL;   // link of an image block
  std::string Alt;   // optional alternative text of an image block
};

// The blocks rendered in order, joined by line feeds, trimmed. The first
// bad block fails with its index ("content_blocks[%d].text 不能为空", ...).
Result<std::string> renderMissionContentBlocks(std::span<const MissionContentBlock> blocks);

// "<p>" + escaped text with line feeds as "<br>" + "</p>"; "" for a blank
// text. CRLF counts as one line feed; a lone CR stays.
std::string renderMissionHTMLTextBlock(std::string_view text);

// <img src="..."> or, with a non-blank alternative text, <img src="..."
// alt="...">; both values trimmed and escaped.
std::string renderMissionHTMLImageTag(std::string_view link, std::string_view alt);

// Only http://, https:// and paths starting with "/", "./" or "../" may
// stand in an image tag (letter case ignored).
bool isSafeMissionImageURL(std::string_view link);

// "append" (also for a blank mode), "replace_all" or "replace_images_only".
Result<std::string> normalizeUpdateMissionImagesMode(std::string_view mode);

// Merges new content into an existing one by an image mode.
Result<std::string> applyMissionImageUpdateMode(std::string_view existing, std::string_view incoming,
                                                std::string_view mode);

// Every image tag of `existing` removed, `incoming` standing where the first
// one stood; the flag tells whether any tag was found.
std::pair<std::string, bool> replaceMissionImageTags(std::string_view existing, std::string_view incoming);

// The image's MIME type ("image/png" or "image/jpeg") from its first bytes;
// refuses empty, oversized and other content, naming the file's index.
Result<std::string> validateMissionImageBytes(int index, std::string_view bytes);

// Trimmed, lower-cased, "image/jpg" as "image/jpeg".
std::string normalizeMissionImageMimeType(std::string_view mime);

// Checks an uploaded image and stores it in the upload directory; a blank
// file name becomes "image-<index+1>". The result carries the stored file's
// name, its source path and its public URL.
Result<uploader::UpdFile> saveUploadedMissionImage(std::string_view upload_dir, int index,
                                                   std::string_view file_name, std::string_view bytes);

// Stores checked image bytes under the given name.
Result<uploader::UpdFile> saveValidatedMissionImageData(std::string_view upload_dir, int index,
                                                        std::string_view file_name, std::string_view bytes);

}  // namespace taskwren::mcpserver
