/*
 * Hands out one constant version record, built at compile time around the shared `version`
 * constant and returned by reference.
 */
#include "version.h"

namespace tovalin {

const VersionInfo& version_info() {
    static constexpr VersionInfo info{
        .product_name = "Tovalin-R",
        .file_description = "Tovalin-R desktop AI agent",
        .company_name = "Tovalin-R developers",
        .legal_copyright = "Copyright (C) the Tovalin-R developers",
        .version = version,
    };
    return info;
}

}  // namespace tovalin
