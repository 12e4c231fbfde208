#pragma once
// The ids of the job kinds, the one place they are spelled. They live at the bottom because
// layers below `jobs` name kinds: the detection (the rows of its capability table), the
// configuration (which kinds keep a model-choice list) and the window's lend switches. A kind
// names itself by its id here (jobs/), and what a kind is and does lives in jobs/ (kind.hpp and
// registry.cpp); one kind reaches another through the registry, never by a literal id.
#include <array>
#include <string_view>

namespace brisvane::support::kinds {

inline constexpr std::string_view kText = "text";
inline constexpr std::string_view kVision = "vision";
inline constexpr std::string_view kTextures = "textures";
inline constexpr std::string_view kBgRemoval = "bg_removal";
inline constexpr std::string_view kObjects3D = "objects3d";
inline constexpr std::string_view kRetexture = "retexture";
inline constexpr std::string_view kAudio = "audio";

// The kinds the detection reports and the user can lend, in the report's order. "vision" is
// not among them: it follows the text models.
inline constexpr std::array<std::string_view, 6> kLendable{kTextures, kObjects3D, kBgRemoval,
                                                           kRetexture, kAudio,     kText};

}  // namespace brisvane::support::kinds
