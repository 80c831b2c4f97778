#pragma once
// Skills: one metadata row per installed skill. Names are compared exactly (callers fold them first).

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "middleware/storage/base_service.h"
#include "middleware/storage/models.h"

namespace tovalin::storage {

class SkillService : public BaseService {
public:
    using BaseService::BaseService;

    // A name that exists fails on the unique constraint (DbError); nothing is stored.
    SkillRead create(const SkillCreate& data) const;
    std::optional<SkillRead> get(const std::string& skill_id) const;
    std::optional<SkillRead> get_by_name(const std::string& name) const;
    std::optional<SkillRead> update(const std::string& skill_id, const SkillUpdate& data) const;
    bool delete_(const std::string& skill_id) const;
    // Active rows by name.
    std::vector<SkillRead> list_active(int limit = 1000) const;
    std::vector<SkillRead> list_by_category(const std::string& category) const;
    std::optional<SkillWithEmbedding> get_with_embedding(const std::string& name) const;
    // Every row's name, whatever its status.
    std::set<std::string> list_all_names() const;
    // Each row in one write transaction: a row whose name is taken gets the row's description, any
    // other is inserted. All or nothing (a failure raises DbError and stores none); answers the count.
    int save_local(const std::vector<SkillCreate>& rows) const;

    SkillRead _create(DbSession& db, const SkillCreate& data) const;
    std::optional<SkillRead> _get(DbSession& db, const std::string& skill_id) const;
    std::optional<SkillRead> _get_by_name(DbSession& db, const std::string& name) const;
    std::optional<SkillRead> _update(DbSession& db, const std::string& skill_id, const SkillUpdate& data) const;
    bool _delete(DbSession& db, const std::string& skill_id) const;
    std::vector<SkillRead> _list_active(DbSession& db, int limit) const;
    std::vector<SkillRead> _list_by_category(DbSession& db, const std::string& category) const;
    std::optional<SkillWithEmbedding> _get_with_embedding(DbSession& db, const std::string& name) const;
    std::set<std::string> _list_all_names(DbSession& db) const;
};

}  // namespace tovalin::storage
