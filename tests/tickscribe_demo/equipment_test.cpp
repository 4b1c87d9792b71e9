#include "demo/equipment.h"

#include <gtest/gtest.h>

namespace tickscribe::demo {
namespace {

TEST(EquipmentTypeName, NamesWeaponsAsTheGameDoes) {
    const std::pair<const char*, const char*> cases[] = {
        {"world", "World"},        {"ak47", "AK-47"}, {"weapon_galilar", "Galil AR"},   {"knife_karambit", "Knife"},
        {"m4a1_silencer", "M4A1"}, {"", "UNKNOWN"},   {"somethingnew", "somethingnew"},
    };
    for (const auto& [weapon, type] : cases) EXPECT_EQ(equipment_type_name(weapon), type) << weapon;
}

}  // namespace
}  // namespace tickscribe::demo
