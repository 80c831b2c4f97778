#pragma once
// The application's version record. The update manager compares `version` with the update service's
// versions; the window shows it.

#include <string_view>

namespace tovalin {

inline constexpr std::string_view version = "0.2.0";
// The same text under the name the packaged interface offers it by.
inline constexpr std::string_view package_version = version;

// Descriptive texts for the executable's version information (file properties on Windows, the bundle's
// Info.plist on macOS).
struct VersionInfo {
    std::string_view product_name;
    std::string_view file_description;
    std::string_view company_name;
    std::string_view legal_copyright;
    std::string_view version;
};

const VersionInfo& version_info();

}  // namespace tovalin
