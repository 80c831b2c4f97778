/*
 * Holds the storage codec and the configuration's functions of the same names to identical
 * answers, in both directions. If they drifted apart, the configuration and the engine could name
 * different files for one address.
 */
#include "middleware/storage/db_url.h"

#include <gtest/gtest.h>

#include "middleware/config/config_manager.h"

namespace tovalin::storage {
namespace {

TEST(DbUrl, OneCodecServesTheConfigurationAndTheEngine) {
    // In the second address %3F decodes to a question mark inside the path, while the literal ?
    // starts the parameters, so the path must be split off before it is decoded.
    const struct { const char* url; const char* path; } cases[] = {
        {"file:///home/u/db/tovalin_r.db", "/home/u/db/tovalin_r.db"},
        {"file:///home/u/a%20b%3Fc/x.db?mode=ro", "/home/u/a b?c/x.db"},  // parameters never reach the open
        {"sqlite:////abs/path.db", "/abs/path.db"},
        {"sqlite+aiosqlite:///relative.db", "relative.db"},
        {"/plain/path.db", "/plain/path.db"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(db_path_from_url(c.url), c.path);
        EXPECT_EQ(config::db_path_from_url(c.url), c.path);  // the configuration's name, the same answer
    }
    for (const char* odd : {"/tmp/with space/ü?#%.db", "/tmp/plain.db"}) {
        SCOPED_TRACE(odd);
        EXPECT_EQ(db_path_from_url(db_url_from_path(odd)), odd);
        EXPECT_EQ(config::db_url_from_path(odd), db_url_from_path(odd));
    }
    EXPECT_THROW(db_path_from_url("postgres://host/db"), std::invalid_argument);
    EXPECT_THROW(db_path_from_url("sqlite://"), std::invalid_argument);
}

}  // namespace
}  // namespace tovalin::storage
