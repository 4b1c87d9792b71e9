/*
 * Maps a weapon name from game events to its equipment type's display name by a linear search of a
 * fixed table. The "weapon_" prefix is stripped first, so "weapon_ak47" and "ak47" both give
 * "AK-47". Names not in the table give "Knife" for any name starting with "knife", or else the
 * stripped name itself.
 */
#include "demo/equipment.h"

#include <utility>

namespace tickscribe::demo {
namespace {

// One row per weapon name, kept without the "weapon_" prefix; several rows may share a type, as
// "inferno" and "incgrenade" both give "Incendiary Grenade".
struct Entry {
    std::string_view weapon;
    std::string_view type;
};

constexpr Entry kEquipment[] = {
    {"world", "World"},
    {"worldent", "World"},
    {"trigger_hurt", "World"},
    {"ak47", "AK-47"},
    {"aug", "AUG"},
    {"awp", "AWP"},
    {"bizon", "PP-Bizon"},
    {"c4", "C4"},
    {"planted_c4", "C4"},
    {"cz75a", "CZ75 Auto"},
    {"deagle", "Desert Eagle"},
    {"decoy", "Decoy Grenade"},
    {"decoy_projectile", "Decoy Grenade"},
    {"elite", "Dual Berettas"},
    {"famas", "FAMAS"},
    {"fiveseven", "Five-SeveN"},
    {"flashbang", "Flashbang"},
    {"g3sg1", "G3SG1"},
    {"galilar", "Galil AR"},
    {"glock", "Glock-18"},
    {"hegrenade", "HE Grenade"},
    {"hkp2000", "P2000"},
    {"incgrenade", "Incendiary Grenade"},
    {"inferno", "Incendiary Grenade"},
    {"knife", "Knife"},
    {"knife_t", "Knife"},
    {"bayonet", "Knife"},
    {"m249", "M249"},
    {"m4a1", "M4A4"},
    {"m4a1_silencer", "M4A1"},
    {"m4a1_silencer_off", "M4A1"},
    {"mac10", "MAC-10"},
    {"mag7", "MAG-7"},
    {"molotov", "Molotov"},
    {"molotov_projectile", "Molotov"},
    {"mp5sd", "MP5-SD"},
    {"mp7", "MP7"},
    {"mp9", "MP9"},
    {"negev", "Negev"},
    {"nova", "Nova"},
    {"p250", "P250"},
    {"p90", "P90"},
    {"revolver", "R8 Revolver"},
    {"sawedoff", "Sawed-Off"},
    {"scar20", "SCAR-20"},
    {"sg556", "SG 553"},
    {"smokegrenade", "Smoke Grenade"},
    {"ssg08", "SSG 08"},
    {"taser", "Zeus x27"},
    {"tec9", "Tec-9"},
    {"ump45", "UMP-45"},
    {"usp_silencer", "USP-S"},
    {"usp_silencer_off", "USP-S"},
    {"xm1014", "XM1014"},
};

}  // namespace

std::string equipment_type_name(std::string_view weapon) {
    if (weapon.empty()) return "UNKNOWN";
    constexpr std::string_view kPrefix = "weapon_";
    std::string_view name = weapon;
    // substr clamps to the name's length, so a name shorter than the prefix compares unequal
    // instead of throwing.
    if (name.substr(0, kPrefix.size()) == kPrefix) name.remove_prefix(kPrefix.size());
    for (const Entry& e : kEquipment) {
        // Returns on the first row whose name matches exactly; matching is case-sensitive.
        if (e.weapon == name) return std::string(e.type);
    }
    // Custom knives ("knife_karambit", ...) are knives.
    if (name.substr(0, 5) == "knife") return "Knife";
    // The fallback keeps no prefix: "weapon_foo" gives "foo".
    return std::string(name);
}

}  // namespace tickscribe::demo
