#pragma once

#include <string>
#include <string_view>

namespace tickscribe::demo {

// The equipment type's name for a weapon as game events name it ("ak47", "weapon_ak47",
// "world"): "AK-47", "World", ... Unknown weapons keep their own name; an empty name gives
// "UNKNOWN".
std::string equipment_type_name(std::string_view weapon);

}  // namespace tickscribe::demo
