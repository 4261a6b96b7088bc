#include "tools/families.h"

namespace tarnwick::tools {

// Placeholder until the family lands.
void RegisterSearchTools(mcp::ToolRegistry&, std::shared_ptr<client::TarnwickClient>) {}

}  // namespace tarnwick::tools
