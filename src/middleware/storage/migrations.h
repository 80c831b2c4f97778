#pragma once
// The schema upgrade: numbered SQL scripts in the packaged migration folder, applied in order to bring
// the database to the newest ("head") revision. The revision reached is stored in the one-row table
// `schema_version`.
//
// Folder layout: <folder>/migrations.json (the configuration; its presence switches upgrades on; its
// "script_location" names the scripts' subfolder, "versions" by default) and <subfolder>/NNNN_name.sql.
// A revision's id is its number as written ("0001"). Scripts must not open or end transactions.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovalin::storage {

class Connection;

inline constexpr const char* kMigrationConfigFile = "migrations.json";
inline constexpr const char* kVersionTable = "schema_version";

struct Revision {
    std::string id;
    long number = 0;
    std::filesystem::path file;
};

// The packaged migration folder (<resources>/migrations).
std::filesystem::path migration_folder();

// The revisions of a migration folder in order; throws when the folder or its configuration is missing
// (the error names the expected path) or two scripts share a number.
std::vector<Revision> list_revisions(const std::filesystem::path& folder);
std::optional<std::string> head_revision(const std::filesystem::path& folder);

// The stored revision; none when the version table is absent or empty.
std::optional<std::string> read_current_revision(Connection& conn);

struct MigrationStatus {
    bool needs_upgrade = false;
    std::optional<std::string> current;
    std::optional<std::string> head;
};

// Whether the database at `db_url` needs an upgrade: (false, none, none) without a migration
// configuration; (true, none, "head") when the stored revision cannot be read.
MigrationStatus check_migration_status(const std::string& db_url,
                                       const std::filesystem::path& folder = migration_folder());

// Upgrades the database to the head revision, all pending scripts in one transaction. A database whose
// revision this program does not know (written by a newer version) is refused and left unchanged.
// Failures are logged and rethrown.
void run_auto_upgrade(const std::string& db_url, const std::filesystem::path& folder = migration_folder());

}  // namespace tovalin::storage
