// The MIME type of a stored or uploaded file, named from its extension alone:
// the server labels upload parts with it and the local gateway reports it for
// stored objects, so both name a file's type the same way.
#pragma once

#include <string_view>

namespace tarnwick::common {

// From the last extension of the last component (ASCII case-insensitive);
// "application/octet-stream" when unknown or absent. A leading dot alone
// (".env") is no extension.
std::string_view guess_content_type(std::string_view path);

}  // namespace tarnwick::common
