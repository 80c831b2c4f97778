/*
 * Brings a database to the newest numbered SQL script of a folder, or tells whether that is
 * needed. list_revisions turns the folder into a sorted list and read_current_revision reads the
 * stored id; the status check and the upgrade both compare the two. The status check turns
 * failures into an answer, while the upgrade runs the pending scripts under one write transaction
 * and rethrows. Ids are matched as text, so renaming a script from "0001" to "1" makes databases
 * that stored "0001" unknown.
 */
#include "middleware/storage/migrations.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "middleware/storage/database.h"
#include "utils/logger.h"
#include "utils/resources.h"
#include "utils/text.h"

namespace tovalin::storage {

namespace {

std::shared_ptr<spdlog::logger> migrations_log() { return get_logger("middleware.storage.migrations"); }

std::filesystem::path config_file(const std::filesystem::path& folder) { return folder / kMigrationConfigFile; }

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// "0001_create_x.sql" -> 1; none for files that are not revision scripts.
std::optional<long> revision_number(const std::string& name, std::string& id) {
    // Five characters leave at least one before ".sql", and the dot of that ending stops the digit
    // loop, so name[digits] stays in range.
    if (name.size() < 5 || name.substr(name.size() - 4) != ".sql") return std::nullopt;
    std::size_t digits = 0;
    while (digits < name.size() && std::isdigit(static_cast<unsigned char>(name[digits])) != 0) ++digits;
    // Nine digits keep std::stol in range even where long has 32 bits: 999999999 is below
    // 2147483647.
    if (digits == 0 || digits > 9) return std::nullopt;
    if (name[digits] != '_' && name[digits] != '.') return std::nullopt;
    id = name.substr(0, digits);
    return std::stol(id);
}

// Asked before the version is selected, because SQLite refuses to prepare a SELECT on a missing
// table.
bool version_table_exists(Connection& conn) {
    auto stmt = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    stmt.bind(1, kVersionTable);
    return stmt.step();
}

}  // namespace

std::filesystem::path migration_folder() { return utils::resources_dir() / "migrations"; }

std::vector<Revision> list_revisions(const std::filesystem::path& folder) {
    const auto config = config_file(folder);
    if (!std::filesystem::is_regular_file(config)) {
        throw std::filesystem::filesystem_error("Migration configuration not found", config,
                                                std::make_error_code(std::errc::no_such_file_or_directory));
    }
    const auto settings = utils::json_parse(read_text(config));
    if (!settings || !settings->is_object()) {
        throw std::runtime_error("Migration configuration is not a JSON object: " + config.string());
    }
    const auto versions = folder / settings->value("script_location", std::string("versions"));
    std::vector<Revision> revisions;
    if (std::filesystem::is_directory(versions)) {
        for (const auto& entry : std::filesystem::directory_iterator(versions)) {
            if (!entry.is_regular_file()) continue;
            std::string id;
            if (auto number = revision_number(entry.path().filename().string(), id)) {
                revisions.push_back({id, *number, entry.path()});
            }
        }
    }
    // Directory iteration has no defined order, while callers take the list's order as the order
    // to apply and its last entry as the head. Sorting also puts equal numbers side by side, so
    // comparing neighbours finds them: "1_a.sql" and "0001_b.sql" both give 1.
    std::sort(revisions.begin(), revisions.end(), [](const Revision& a, const Revision& b) { return a.number < b.number; });
    for (std::size_t i = 1; i < revisions.size(); ++i) {
        if (revisions[i].number == revisions[i - 1].number) {
            throw std::runtime_error("Two migration scripts share revision " + revisions[i].id + ": " +
                                     revisions[i - 1].file.string() + " and " + revisions[i].file.string());
        }
    }
    return revisions;
}

std::optional<std::string> head_revision(const std::filesystem::path& folder) {
    auto revisions = list_revisions(folder);
    if (revisions.empty()) return std::nullopt;
    return revisions.back().id;
}

std::optional<std::string> read_current_revision(Connection& conn) {
    // An absent table means "no revision", like a fresh database: not an error.
    if (!version_table_exists(conn)) return std::nullopt;
    auto stmt = conn.prepare(std::string("SELECT version_num FROM ") + kVersionTable + " LIMIT 1");
    if (!stmt.step()) return std::nullopt;
    return stmt.column_text(0);
}

MigrationStatus check_migration_status(const std::string& db_url, const std::filesystem::path& folder) {
    if (!std::filesystem::is_regular_file(config_file(folder))) return {false, std::nullopt, std::nullopt};
    try {
        auto conn = open_database_connection(db_path_from_url(db_url));
        auto current = read_current_revision(conn);
        auto head = head_revision(folder);
        // Two empty optionals are equal, so no scripts and no stored id means no upgrade. A stored
        // id missing from the folder also counts as a difference, though run_auto_upgrade then
        // refuses it.
        return {current != head, current, head};
    } catch (const std::exception&) {
        // A failure to list the scripts ends here too; "head" is then a fixed word, not a revision
        // id.
        return {true, std::nullopt, "head"};
    }
}

void run_auto_upgrade(const std::string& db_url, const std::filesystem::path& folder) {
    auto log = migrations_log();
    try {
        // Listed before the database is opened, so a missing configuration or a shared number
        // fails without touching it.
        auto revisions = list_revisions(folder);
        SPDLOG_LOGGER_INFO(log, "Running DB migration to head");
        SPDLOG_LOGGER_INFO(log, "{}", config_file(folder).string());
        SPDLOG_LOGGER_INFO(log, "Script location: {}", folder.string());
        SPDLOG_LOGGER_INFO(log, "DB URL: {}", db_url);

        auto conn = open_database_connection(db_path_from_url(db_url));
        // The write lock is taken before the stored id is read. A second process has to wait, then
        // reads the id the first one stored and finds nothing pending; with the read first, both
        // could run the same scripts.
        Transaction tx(conn, TxMode::Immediate);
        const auto current = read_current_revision(conn);
        auto pending = revisions.begin();
        if (current) {
            pending = std::find_if(revisions.begin(), revisions.end(), [&](const Revision& r) { return r.id == *current; });
            if (pending == revisions.end()) {
                throw std::runtime_error("Database revision '" + *current + "' of " + conn.path() +
                                         " is unknown to this program (head: " +
                                         (revisions.empty() ? std::string("none") : revisions.back().id) +
                                         "); it was written by a newer version and is left unchanged");
            }
            // With 0001, 0002 and 0003 listed and "0002" stored, the search stops at 0002 and this
            // step leaves 0003 pending. Without a stored id, the whole list is.
            ++pending;
        }
        if (pending != revisions.end()) {
            conn.exec(std::string("CREATE TABLE IF NOT EXISTS ") + kVersionTable +
                      " (version_num VARCHAR(32) NOT NULL, PRIMARY KEY (version_num))");
            for (auto it = pending; it != revisions.end(); ++it) {
                SPDLOG_LOGGER_INFO(log, "Running upgrade {} -> {}", current ? *current : "<base>", it->id);
                conn.exec(read_text(it->file));
            }
            // Clearing the table first keeps it at one row, which read_current_revision relies on:
            // it takes the first row it gets, without an order.
            conn.exec(std::string("DELETE FROM ") + kVersionTable);
            auto stmt = conn.prepare(std::string("INSERT INTO ") + kVersionTable + " (version_num) VALUES (?)");
            stmt.bind(1, revisions.back().id).run();
        }
        tx.commit();
        SPDLOG_LOGGER_INFO(log, "DB migration completed");
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(log, "Database migration failed: {}", e.what());
        throw;
    }
}

}  // namespace tovalin::storage
