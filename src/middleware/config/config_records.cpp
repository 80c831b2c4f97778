/*
 * Turns a JSON configuration tree into typed records and back, checking types and required keys on
 * the way in. Each record names its fields once, in a template function that takes a visitor:
 * from_json passes a Reader and a mutable record, to_json passes a Writer and the const record, so
 * both directions share keys and order. Sub-records recurse through their own from_json with a
 * growing dotted key, and that key ends up in the ConfigValidationError that stops the load at the
 * first bad field. Keys that no field list names are not looked at, so they are gone when a loaded
 * record is written back.
 */
#include "middleware/config/config_records.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <type_traits>

namespace tovalin::config {

namespace {

// An empty parent adds no dot, so the root section gives "llm", and "llm" joined with "profiles"
// gives "llm.profiles".
std::string join_key(std::string_view parent, std::string_view child) {
    if (parent.empty()) return std::string(child);
    std::string out(parent);
    out += '.';
    out += child;
    return out;
}

// Gives the words used in error messages. Signed and unsigned integers share one name because the
// difference is only how the JSON library stores them, not something the user wrote.
std::string json_type_name(const ordered_json& v) {
    switch (v.type()) {
        case ordered_json::value_t::null: return "null";
        case ordered_json::value_t::boolean: return "boolean";
        case ordered_json::value_t::number_integer:
        case ordered_json::value_t::number_unsigned: return "integer";
        case ordered_json::value_t::number_float: return "number";
        case ordered_json::value_t::string: return "text";
        case ordered_json::value_t::array: return "list";
        case ordered_json::value_t::object: return "object";
        default: return "value";
    }
}

// Reads the fields of one record from a JSON object, naming the dotted key in every failure. Values
// are never put in messages (they may be keys or tokens), only their types; the exception is a field
// limited to a set of names, whose value is shown so the user sees which name was not accepted.
class Reader {
public:
    // Refusing a non-object here lets the field methods look up keys without checking again. It
    // also covers sub-records: a section given as null or as a list fails with its own dotted key.
    Reader(const ordered_json& j, std::string_view key) : j_(j), key_(key) {
        if (!j.is_object()) fail(key_, "expected an object, got " + json_type_name(j));
    }

    // Static and given a full key, so that checks below field level, such as one label inside an
    // option, can name a deeper key than key() builds. Being noreturn, it lets callers use the
    // checked value right after the test.
    [[noreturn]] static void fail(const std::string& key, const std::string& problem) {
        throw ConfigValidationError(key, problem);
    }

    std::string key(std::string_view field) const { return join_key(key_, field); }

    // Returns a pointer into the JSON being read, or nullptr when the key is absent. A key present
    // with a null value is found, and each caller decides what null means.
    const ordered_json* find(std::string_view field) const {
        auto it = j_.find(std::string(field));
        return it == j_.end() ? nullptr : &*it;
    }

    // Only absence fails here. A required key set to null passes this test and is then refused by
    // the caller's type check, as "expected a text, got null" for a text field.
    const ordered_json& require(std::string_view field) const {
        const ordered_json* v = find(field);
        if (v == nullptr) fail(key(field), "required key is missing");
        return *v;
    }

    // An absent optional field leaves out untouched, which is how the defaults set by the record's
    // constructor survive. Null is not the same as absent here and is refused.
    void text(std::string_view field, std::string& out, bool required = false) const {
        const ordered_json* v = required ? &require(field) : find(field);
        if (v == nullptr) return;
        if (!v->is_string()) fail(key(field), "expected a text, got " + json_type_name(*v));
        out = v->get<std::string>();
    }

    // Unlike text(), absence clears out instead of keeping it, so a default given to an optional
    // field would not survive loading. Absent and null both end as an empty optional.
    void optional_text(std::string_view field, std::optional<std::string>& out) const {
        const ordered_json* v = find(field);
        if (v == nullptr || v->is_null()) {
            out.reset();
            return;
        }
        if (!v->is_string()) fail(key(field), "expected a text or null, got " + json_type_name(*v));
        out = v->get<std::string>();
    }

    // Goes through optional_text, so the null handling and the error wording are the same. The
    // text is converted as written, without resolving it or looking at the file system.
    void optional_path(std::string_view field, std::optional<std::filesystem::path>& out) const {
        std::optional<std::string> t;
        optional_text(field, t);
        if (t) out = std::filesystem::path(*t);
        else out.reset();
    }

    // The comparison is exact, so case counts: "info" is refused where "INFO" is allowed. The list
    // of names is built before the checks because both error messages show it.
    void choice(std::string_view field, std::string& out, std::initializer_list<std::string_view> allowed) const {
        const ordered_json* v = find(field);
        if (v == nullptr) return;
        std::string names;
        for (auto a : allowed) {
            if (!names.empty()) names += ", ";
            names += a;
        }
        if (!v->is_string()) fail(key(field), "expected one of " + names + ", got " + json_type_name(*v));
        const auto s = v->get<std::string>();
        if (std::find(allowed.begin(), allowed.end(), s) == allowed.end()) {
            fail(key(field), "expected one of " + names + ", got '" + s + "'");
        }
        out = s;
    }

    // Accepts integers and whole-valued floats that fit in a signed 64-bit value, and leaves out
    // alone when the key is absent.
    void integer(std::string_view field, std::int64_t& out) const {
        const ordered_json* v = find(field);
        if (v == nullptr) return;
        if (v->is_number_integer()) {
            // The library stores large positive numbers as unsigned, and get<std::int64_t>() would
            // convert them without a check. So 9223372036854775807 is accepted and
            // 9223372036854775808 is refused instead of turning negative.
            if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
                fail(key(field), "integer out of range");
            }
            out = v->get<std::int64_t>();
            return;
        }
        // A whole number written with a fraction ("128000.0", as some editors and tools write numbers)
        // is still that integer, as JSON Schema counts it too.
        if (v->is_number_float()) {
            const double d = v->get<double>();
            // The upper bound is exclusive because 2^63 is one more than the largest int64, while
            // -2^63 is exactly the smallest and is allowed. Without the range test the cast below
            // would be undefined for large values. So 128000.0 and 1e3 pass, while 0.5 and 1e30
            // fall through to the failure.
            if (std::isfinite(d) && std::trunc(d) == d && d >= -0x1p63 && d < 0x1p63) {
                out = static_cast<std::int64_t>(d);
                return;
            }
        }
        fail(key(field), "expected an integer, got " + json_type_name(*v));
    }

    // Integers are accepted as well, so a score written as 1 loads as 1.0.
    void real(std::string_view field, double& out) const {
        const ordered_json* v = find(field);
        if (v == nullptr) return;
        if (!v->is_number()) fail(key(field), "expected a number, got " + json_type_name(*v));
        out = v->get<double>();
    }

    // Absent and null both keep the list the record already has, while an empty list replaces it
    // with an empty one.
    void text_list(std::string_view field, std::vector<std::string>& out) const {
        const ordered_json* v = find(field);
        if (v == nullptr || v->is_null()) return;
        if (!v->is_array()) fail(key(field), "expected a list of texts, got " + json_type_name(*v));
        // Items are collected aside and moved over only once all of them have passed, so a bad
        // item leaves out as it was.
        std::vector<std::string> items;
        for (const auto& item : *v) {
            if (!item.is_string()) fail(key(field), "expected a list of texts, got an item " + json_type_name(item));
            items.push_back(item.get<std::string>());
        }
        out = std::move(items);
    }

    void boolean(std::string_view field, bool& out) const {
        const ordered_json* v = find(field);
        if (v == nullptr) return;
        if (!v->is_boolean()) fail(key(field), "expected true or false, got " + json_type_name(*v));
        out = v->get<bool>();
    }

    // Copies the whole object without looking at its entries. Null is refused here, whereas
    // optional_object reads it as no value.
    void object(std::string_view field, ordered_json& out) const {
        const ordered_json* v = find(field);
        if (v == nullptr) return;
        if (!v->is_object()) fail(key(field), "expected an object, got " + json_type_name(*v));
        out = *v;
    }

    void optional_object(std::string_view field, std::optional<ordered_json>& out) const {
        const ordered_json* v = find(field);
        if (v == nullptr || v->is_null()) {
            out.reset();
            return;
        }
        if (!v->is_object()) fail(key(field), "expected an object or null, got " + json_type_name(*v));
        out = *v;
    }

    // option name -> {text: text}, or null
    void option_labels(std::string_view field, std::optional<ordered_json>& out) const {
        // optional_object has already handled null, absence and non-objects, so only the two inner
        // levels are left to check. The copy is in out before they are checked, but a failure
        // throws out of from_json and the half-filled record is dropped.
        optional_object(field, out);
        if (!out) return;
        for (const auto& [option, labels] : out->items()) {
            // The key grows with each level, so a label "en" that is not a text, under option
            // "dark" of app.theme_options, is reported as "app.theme_options.dark.en".
            const std::string option_key = join_key(key(field), option);
            if (!labels.is_object()) fail(option_key, "expected an object, got " + json_type_name(labels));
            for (const auto& [label_key, label] : labels.items()) {
                if (!label.is_string()) {
                    fail(join_key(option_key, label_key), "expected a text, got " + json_type_name(label));
                }
            }
        }
    }

    // Named sub-records in file order (the model profiles).
    template <typename Record>
    void profiles(std::string_view field, std::vector<std::pair<std::string, Record>>& out) const {
        const ordered_json* v = find(field);
        if (v == nullptr) return;
        if (!v->is_object()) fail(key(field), "expected an object, got " + json_type_name(*v));
        for (const auto& [name, value] : v->items()) {
            // Entries are appended to whatever out already holds, in the order of the JSON object.
            // The profile name becomes part of the key, so a profile "fast" without a model fails
            // as "llm.profiles.fast.model".
            out.emplace_back(name, Record::from_json(value, join_key(key(field), name)));
        }
    }

    // A sub-record: absent takes the record's defaults, unless the key is required.
    template <typename Record>
    void record(std::string_view field, Record& out, bool required = false) const {
        // With required set, only the section itself must be present. An empty object is enough as
        // long as the sub-record has no required fields of its own.
        const ordered_json* v = required ? &require(field) : find(field);
        if (v == nullptr) return;
        out = Record::from_json(*v, key(field));
    }

private:
    // A reference, not a copy, so the JSON must outlive the Reader. Each from_json keeps its
    // Reader as a local, and the record it returns holds copies.
    const ordered_json& j_;
    std::string key_;
};

// The opt overloads write an empty optional as null, which the Reader's optional methods turn back
// into an empty optional. The key therefore stays in the output even without a value.
ordered_json opt(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

ordered_json opt(const std::optional<std::filesystem::path>& v) {
    return v ? ordered_json(v->string()) : ordered_json(nullptr);
}

ordered_json opt(const std::optional<ordered_json>& v) { return v ? *v : ordered_json(nullptr); }

// Writes the fields of one record into a JSON object, in the order its field list names them: the
// same list the Reader walks, so every field read is written back.
class Writer {
public:
    // The method names and parameters mirror the Reader's, so one field list compiles against
    // both. The required flag has no meaning when writing and is ignored.
    void text(std::string_view field, const std::string& v, bool /*required*/ = false) { put(field, v); }
    void optional_text(std::string_view field, const std::optional<std::string>& v) { put(field, opt(v)); }
    void optional_path(std::string_view field, const std::optional<std::filesystem::path>& v) { put(field, opt(v)); }
    // The allowed names are not checked on writing. A value outside them, set in code, is written
    // as it stands and refused at the next load.
    void choice(std::string_view field, const std::string& v, std::initializer_list<std::string_view>) { put(field, v); }
    void integer(std::string_view field, const std::int64_t& v) { put(field, v); }
    void real(std::string_view field, const double& v) { put(field, v); }
    void boolean(std::string_view field, const bool& v) { put(field, v); }
    void text_list(std::string_view field, const std::vector<std::string>& v) { put(field, ordered_json(v)); }
    void object(std::string_view field, const ordered_json& v) { put(field, v); }
    void optional_object(std::string_view field, const std::optional<ordered_json>& v) { put(field, opt(v)); }
    void option_labels(std::string_view field, const std::optional<ordered_json>& v) { put(field, opt(v)); }
    template <typename Record>
    void record(std::string_view field, const Record& v, bool /*required*/ = false) {
        put(field, v.to_json());
    }

    template <typename Record>
    void profiles(std::string_view field, const std::vector<std::pair<std::string, Record>>& v) {
        // Starting from an object matters when there are no profiles: the result is then {} and
        // not null, which Reader::profiles would refuse. Two entries with the same name end up
        // under one key, holding the later record.
        ordered_json map = ordered_json::object();
        for (const auto& [name, record] : v) map[name] = record.to_json();
        put(field, std::move(map));
    }

    // Moves the result out, so call it once, after the field list has run.
    ordered_json take() { return std::move(out_); }

private:
    // Assigning by key keeps the order of first insertion, which is why the output follows the
    // field list. Values go in as they are, api keys included, so that the result can be loaded
    // again.
    void put(std::string_view field, ordered_json value) { out_[std::string(field)] = std::move(value); }
    // Begins as an object so that the result passes the Reader's constructor check when it is
    // loaded again.
    ordered_json out_ = ordered_json::object();
};

}  // namespace

// The base class is initialised before key_, so the message is built from key before key is moved
// away. With key "llm" and message "required key is missing" the text is "llm: required key is
// missing"; an empty key leaves the message alone.
ConfigValidationError::ConfigValidationError(std::string key, const std::string& message)
    : std::invalid_argument(key.empty() ? message : key + ": " + message), key_(std::move(key)) {}

// ---- AppConfig ------------------------------------------------------------------------------------

namespace {

// The one list of AppConfig's fields: from_json reads it, to_json writes it in this order.
template <typename Visitor, typename Record>
void appConfig_fields(Visitor& v, Record& c) {
    // A missing name stops the load, while theme and language fall back to the record's defaults.
    v.text("name", c.name, /*required=*/true);
    v.text("theme", c.theme);
    v.text("language", c.language);
    v.option_labels("theme_options", c.theme_options);
    v.option_labels("language_options", c.language_options);
}

}  // namespace

// The record starts from its constructor's defaults and the visitor overwrites what the JSON
// provides. A failure leaves by exception, so a caller does not receive a partly filled record.
AppConfig AppConfig::from_json(const ordered_json& j, std::string_view key) {
    Reader r(j, key);
    AppConfig c;
    appConfig_fields(r, c);
    return c;
}

ordered_json AppConfig::to_json() const {
    Writer w;
    // In a const method *this is const, so Record is deduced as const AppConfig and the list binds
    // to the Writer's const parameters.
    appConfig_fields(w, *this);
    return w.take();
}

// ---- LLMProfile -----------------------------------------------------------------------------------

LLMProfile::LLMProfile() : effective_window_(std::make_shared<std::atomic<std::int64_t>>(kNoOverride)) {}

// The override is loaded once into a local. Loading it again for the return could give a different
// value, even kNoOverride itself, if another thread stored in between.
std::int64_t LLMProfile::effective_context_window() const {
    const std::int64_t override_value = effective_window_->load(std::memory_order_acquire);
    return override_value == kNoOverride ? context_window : override_value;
}

// Can be const because the value lives behind a pointer and context_window itself is not touched.
// Storing kNoOverride removes the override again.
void LLMProfile::set_effective_context_window(std::int64_t tokens) const {
    effective_window_->store(tokens, std::memory_order_release);
}

bool LLMProfile::has_effective_context_window_override() const {
    return effective_window_->load(std::memory_order_acquire) != kNoOverride;
}

// Tokens left for input once max_tokens is set aside for the reply. A window of 10000 with
// max_tokens 9000 gives 1000, returned as it is. When nothing is left, half the window is used but
// at least 4096: 32000 with 40000 gives 16000, and 6000 with 8000 gives 4096 because half is only
// 3000.
std::int64_t LLMProfile::input_budget() const {
    const std::int64_t window = effective_context_window();
    const std::int64_t budget = window - max_tokens;
    if (budget > 0) return budget;
    // Rounded toward minus infinity, so a (nonsensical) negative window still rounds down.
    std::int64_t half = window / 2;
    if (window % 2 != 0 && window < 0) --half;
    return std::max<std::int64_t>(half, 4096);
}

// Splits at the first slash only, and model_name() takes the rest: "a/b/c" gives provider "a" and
// name "b/c". Without a slash the provider is empty and the name is the whole text.
std::string LLMProfile::provider() const {
    const auto slash = model.find('/');
    return slash == std::string::npos ? std::string() : model.substr(0, slash);
}

std::string LLMProfile::model_name() const {
    const auto slash = model.find('/');
    return slash == std::string::npos ? model : model.substr(slash + 1);
}

namespace {

// The one list of LLMProfile's fields. The context window is written as the effective one: the window a
// client lowered to the model's limit is what the record stands for while it lives.
template <typename Visitor, typename Record>
void llm_profile_fields(Visitor& v, Record& p) {
    v.text("model", p.model, /*required=*/true);
    v.optional_text("api_key", p.api_key);
    v.optional_text("base_url", p.base_url);
    v.text("provider_prefix", p.provider_prefix);
    v.object("extra_headers", p.extra_headers);
    v.object("extra_body", p.extra_body);
    // This has to be if constexpr. The Reader needs a variable to write into and cannot bind to
    // the value returned by effective_context_window(), so that branch must not be compiled for a
    // mutable record. One effect is that a written and reloaded profile has the overridden window
    // as its plain context_window, with no override.
    if constexpr (std::is_const_v<Record>) {
        v.integer("context_window", p.effective_context_window());
    } else {
        v.integer("context_window", p.context_window);
    }
    v.integer("max_tokens", p.max_tokens);
    v.real("temperature", p.temperature);
    v.integer("timeout", p.timeout);
}

}  // namespace

LLMProfile LLMProfile::from_json(const ordered_json& j, std::string_view key) {
    Reader r(j, key);
    LLMProfile p;
    llm_profile_fields(r, p);
    return p;
}

ordered_json LLMProfile::to_json() const {
    Writer w;
    llm_profile_fields(w, *this);
    return w.take();
}

// ---- LLMConfig ------------------------------------------------------------------------------------

const LLMProfile* LLMConfig::find_profile(std::string_view name) const {
    for (const auto& [profile_name, profile] : profiles) {
        if (profile_name == name) return &profile;
    }
    return nullptr;
}

// Returns a copy of the profile, so the result does not depend on this object staying alive. It is
// empty when no name is set and also when the name matches nothing, which can happen after a load
// because from_json accepts an active name while there are no profiles.
std::optional<LLMProfile> LLMConfig::current() const {
    if (active_profile.empty()) return std::nullopt;
    const LLMProfile* p = find_profile(active_profile);
    if (p == nullptr) return std::nullopt;
    return *p;
}

// Names come in list order, which after a load is the order of the JSON object.
std::vector<std::string> LLMConfig::profile_names() const {
    std::vector<std::string> names;
    names.reserve(profiles.size());
    for (const auto& entry : profiles) names.push_back(entry.first);
    return names;
}

namespace {

// Neither key is required, so an empty llm section loads with the defaults.
template <typename Visitor, typename Record>
void llm_config_fields(Visitor& v, Record& c) {
    v.text("active_profile", c.active_profile);
    v.profiles("profiles", c.profiles);
}

}  // namespace

LLMConfig LLMConfig::from_json(const ordered_json& j, std::string_view key) {
    Reader r(j, key);
    LLMConfig c;
    llm_config_fields(r, c);
    // Runs after the field list because it compares two fields, and so does not depend on which
    // was read first. It is skipped when there are no profiles or no active name, so a
    // configuration without models set up still loads.
    if (!c.profiles.empty() && !c.active_profile.empty() && c.find_profile(c.active_profile) == nullptr) {
        throw ConfigValidationError(r.key("active_profile"),
                                    "Active profile '" + c.active_profile + "' not found in llm.profiles");
    }
    return c;
}

ordered_json LLMConfig::to_json() const {
    Writer w;
    llm_config_fields(w, *this);
    return w.take();
}

// ---- skills ---------------------------------------------------------------------------------------

namespace {

// The one list of RetrievalConfig's fields: from_json reads it, to_json writes it in this order.
template <typename Visitor, typename Record>
void retrievalConfig_fields(Visitor& v, Record& c) {
    // Both 5 and 5.0 load as 5, while 5.5 is refused under the key "skills.retrieval.top_k".
    v.integer("top_k", c.top_k);
    v.real("min_score", c.min_score);
    v.text("embedding_model", c.embedding_model);
    v.integer("embedding_dimension", c.embedding_dimension);
    v.optional_text("embedding_api_key", c.embedding_api_key);
    v.optional_text("embedding_base_url", c.embedding_base_url);
    v.boolean("reranker_enabled", c.reranker_enabled);
    v.real("reranker_min_score", c.reranker_min_score);
}

}  // namespace

RetrievalConfig RetrievalConfig::from_json(const ordered_json& j, std::string_view key) {
    Reader r(j, key);
    RetrievalConfig c;
    retrievalConfig_fields(r, c);
    return c;
}

ordered_json RetrievalConfig::to_json() const {
    Writer w;
    retrievalConfig_fields(w, *this);
    return w.take();
}

namespace {

// The one list of ExecutionConfig's fields: from_json reads it, to_json writes it in this order.
template <typename Visitor, typename Record>
void executionConfig_fields(Visitor& v, Record& c) {
    v.integer("timeout_sec", c.timeout_sec);
    // The only field of this record with a closed set of values. Supporting another provider means
    // adding its name here, or a configuration that uses it will not load.
    v.choice("sandbox_provider", c.sandbox_provider, {"local", "e2b", "modal", "uv"});
    v.optional_text("e2b_api_key", c.e2b_api_key);
    v.text("uv_python_version", c.uv_python_version);
    v.integer("bash_timeout_sec", c.bash_timeout_sec);
    v.integer("pip_install_timeout_sec", c.pip_install_timeout_sec);
    v.integer("cli_install_timeout_sec", c.cli_install_timeout_sec);
    v.integer("max_attempts", c.max_attempts);
    v.integer("same_signature_limit", c.same_signature_limit);
}

}  // namespace

ExecutionConfig ExecutionConfig::from_json(const ordered_json& j, std::string_view key) {
    Reader r(j, key);
    ExecutionConfig c;
    executionConfig_fields(r, c);
    return c;
}

ordered_json ExecutionConfig::to_json() const {
    Writer w;
    executionConfig_fields(w, *this);
    return w.take();
}

namespace {

// The one list of SkillsConfig's fields: from_json reads it, to_json writes it in this order.
template <typename Visitor, typename Record>
void skillsConfig_fields(Visitor& v, Record& c) {
    v.text("catalog_path", c.catalog_path, /*required=*/true);
    v.optional_text("cloud_catalog_url", c.cloud_catalog_url);
    // Both sub-sections must be present but may be empty objects, since none of their own fields
    // is required.
    v.record("retrieval", c.retrieval, /*required=*/true);
    v.record("execution", c.execution, /*required=*/true);
}

}  // namespace

SkillsConfig SkillsConfig::from_json(const ordered_json& j, std::string_view key) {
    Reader r(j, key);
    SkillsConfig c;
    skillsConfig_fields(r, c);
    return c;
}

ordered_json SkillsConfig::to_json() const {
    Writer w;
    skillsConfig_fields(w, *this);
    return w.take();
}

// ---- paths, logging, agent, ota -------------------------------------------------------------------

namespace {

// The one list of PathsConfig's fields: from_json reads it, to_json writes it in this order.
template <typename Visitor, typename Record>
void pathsConfig_fields(Visitor& v, Record& c) {
    // A directory that is absent or null loads as an empty optional, which leaves the choice of a
    // location to the code that uses the record.
    v.optional_path("data_dir", c.data_dir);
    v.optional_path("workspace_dir", c.workspace_dir);
    v.optional_path("skills_dir", c.skills_dir);
    v.optional_path("db_dir", c.db_dir);
    v.optional_path("logs_dir", c.logs_dir);
    v.optional_path("venv_dir", c.venv_dir);
    v.optional_path("context_dir", c.context_dir);
    v.boolean("path_validation_enabled", c.path_validation_enabled);
}

}  // namespace

PathsConfig PathsConfig::from_json(const ordered_json& j, std::string_view key) {
    Reader r(j, key);
    PathsConfig c;
    pathsConfig_fields(r, c);
    return c;
}

ordered_json PathsConfig::to_json() const {
    Writer w;
    pathsConfig_fields(w, *this);
    return w.take();
}

namespace {

// The one list of LoggingConfig's fields: from_json reads it, to_json writes it in this order.
template <typename Visitor, typename Record>
void loggingConfig_fields(Visitor& v, Record& c) {
    // Names must be in upper case as listed, and an absent level keeps the record's default.
    v.choice("level", c.level, {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"});
}

}  // namespace

LoggingConfig LoggingConfig::from_json(const ordered_json& j, std::string_view key) {
    Reader r(j, key);
    LoggingConfig c;
    loggingConfig_fields(r, c);
    return c;
}

ordered_json LoggingConfig::to_json() const {
    Writer w;
    loggingConfig_fields(w, *this);
    return w.take();
}

namespace {

// The one list of AgentConfig's fields: from_json reads it, to_json writes it in this order.
template <typename Visitor, typename Record>
void agentConfig_fields(Visitor& v, Record& c) {
    v.integer("max_iterations", c.max_iterations);
}

}  // namespace

AgentConfig AgentConfig::from_json(const ordered_json& j, std::string_view key) {
    Reader r(j, key);
    AgentConfig c;
    agentConfig_fields(r, c);
    return c;
}

ordered_json AgentConfig::to_json() const {
    Writer w;
    agentConfig_fields(w, *this);
    return w.take();
}

namespace {

// The one list of OTAConfig's fields: from_json reads it, to_json writes it in this order.
template <typename Visitor, typename Record>
void oTAConfig_fields(Visitor& v, Record& c) {
    // An absent url ends as no value, while the flags and the interval below keep their defaults
    // when absent.
    v.optional_text("url", c.url);
    v.boolean("auto_check", c.auto_check);
    v.boolean("auto_download", c.auto_download);
    v.integer("check_interval_hours", c.check_interval_hours);
    v.boolean("notify_on_complete", c.notify_on_complete);
    v.boolean("install_confirmation", c.install_confirmation);
}

}  // namespace

OTAConfig OTAConfig::from_json(const ordered_json& j, std::string_view key) {
    Reader r(j, key);
    OTAConfig c;
    oTAConfig_fields(r, c);
    return c;
}

ordered_json OTAConfig::to_json() const {
    Writer w;
    oTAConfig_fields(w, *this);
    return w.take();
}

// ---- im -------------------------------------------------------------------------------------------

namespace {

// The one list of FeishuConfig's fields: from_json reads it, to_json writes it in this order.
template <typename Visitor, typename Record>
void feishuConfig_fields(Visitor& v, Record& c) {
    v.boolean("enabled", c.enabled);
    v.optional_text("app_id", c.app_id);
    v.optional_text("app_secret", c.app_secret);
    v.optional_text("webhook_url", c.webhook_url);
    v.optional_text("encrypt_key", c.encrypt_key);
    v.optional_text("verification_token", c.verification_token);
    // Not optional like the credentials above it: null is refused, and leaving the key out keeps
    // the default address.
    v.text("base_url", c.base_url);
    v.text_list("allowed_senders", c.allowed_senders);
}

}  // namespace

FeishuConfig FeishuConfig::from_json(const ordered_json& j, std::string_view key) {
    Reader r(j, key);
    FeishuConfig c;
    feishuConfig_fields(r, c);
    return c;
}

ordered_json FeishuConfig::to_json() const {
    Writer w;
    feishuConfig_fields(w, *this);
    return w.take();
}

namespace {

// The one list of DingTalkConfig's fields: from_json reads it, to_json writes it in this order.
template <typename Visitor, typename Record>
void dingTalkConfig_fields(Visitor& v, Record& c) {
    v.boolean("enabled", c.enabled);
    v.optional_text("app_key", c.app_key);
    v.optional_text("app_secret", c.app_secret);
    v.optional_text("webhook_url", c.webhook_url);
    v.optional_text("webhook_secret", c.webhook_secret);
    v.text("base_url", c.base_url);
    // To clear a default list, write []. Null or a missing key keeps whatever the record starts
    // with.
    v.text_list("allowed_senders", c.allowed_senders);
}

}  // namespace

DingTalkConfig DingTalkConfig::from_json(const ordered_json& j, std::string_view key) {
    Reader r(j, key);
    DingTalkConfig c;
    dingTalkConfig_fields(r, c);
    return c;
}

ordered_json DingTalkConfig::to_json() const {
    Writer w;
    dingTalkConfig_fields(w, *this);
    return w.take();
}

namespace {

// The one list of WecomConfig's fields: from_json reads it, to_json writes it in this order.
template <typename Visitor, typename Record>
void wecomConfig_fields(Visitor& v, Record& c) {
    // A section can be enabled without credentials as far as loading goes, since no field here is
    // required and no check links one to another.
    v.boolean("enabled", c.enabled);
    v.optional_text("corp_id", c.corp_id);
    v.optional_text("agent_id", c.agent_id);
    v.optional_text("secret", c.secret);
    v.optional_text("token", c.token);
    v.optional_text("encoding_aes_key", c.encoding_aes_key);
    v.optional_text("bot_id", c.bot_id);
    v.optional_text("bot_secret", c.bot_secret);
    v.optional_text("webhook_url", c.webhook_url);
    v.text_list("allowed_senders", c.allowed_senders);
}

}  // namespace

WecomConfig WecomConfig::from_json(const ordered_json& j, std::string_view key) {
    Reader r(j, key);
    WecomConfig c;
    wecomConfig_fields(r, c);
    return c;
}

ordered_json WecomConfig::to_json() const {
    Writer w;
    wecomConfig_fields(w, *this);
    return w.take();
}

namespace {

// The one list of WechatConfig's fields: from_json reads it, to_json writes it in this order.
template <typename Visitor, typename Record>
void wechatConfig_fields(Visitor& v, Record& c) {
    // The keys in this section are reported with the full path, for instance "im.wechat.enabled"
    // when the flag is written as the text "true".
    v.boolean("enabled", c.enabled);
    v.text("base_url", c.base_url);
    v.optional_text("token", c.token);
    v.text_list("allowed_senders", c.allowed_senders);
}

}  // namespace

WechatConfig WechatConfig::from_json(const ordered_json& j, std::string_view key) {
    Reader r(j, key);
    WechatConfig c;
    wechatConfig_fields(r, c);
    return c;
}

ordered_json WechatConfig::to_json() const {
    Writer w;
    wechatConfig_fields(w, *this);
    return w.take();
}

namespace {

// The one list of IMConfig's fields: from_json reads it, to_json writes it in this order.
template <typename Visitor, typename Record>
void iMConfig_fields(Visitor& v, Record& c) {
    // Read as free text and not as a choice, so a name that matches none of the sections below
    // still loads.
    v.text("platform", c.platform);
    // The platform sections may be left out, and an absent one keeps its default record. to_json
    // writes all four regardless, so a saved file is fuller than a minimal one that was loaded.
    v.record("feishu", c.feishu);
    v.record("dingtalk", c.dingtalk);
    v.record("wecom", c.wecom);
    v.record("wechat", c.wechat);
}

}  // namespace

IMConfig IMConfig::from_json(const ordered_json& j, std::string_view key) {
    Reader r(j, key);
    IMConfig c;
    iMConfig_fields(r, c);
    return c;
}

ordered_json IMConfig::to_json() const {
    Writer w;
    iMConfig_fields(w, *this);
    return w.take();
}

// ---- gateway, auth --------------------------------------------------------------------------------

namespace {

// The one list of GatewayConfig's fields: from_json reads it, to_json writes it in this order.
template <typename Visitor, typename Record>
void gatewayConfig_fields(Visitor& v, Record& c) {
    v.boolean("enabled", c.enabled);
    // An unlisted mode fails the load and is shown in the message; leaving the key out keeps the
    // default.
    v.choice("mode", c.mode, {"bridge", "gateway"});
    v.text("websocket_host", c.websocket_host);
    v.integer("websocket_port", c.websocket_port);
    v.text("webhook_host", c.webhook_host);
    v.integer("webhook_port", c.webhook_port);
}

}  // namespace

GatewayConfig GatewayConfig::from_json(const ordered_json& j, std::string_view key) {
    Reader r(j, key);
    GatewayConfig c;
    gatewayConfig_fields(r, c);
    return c;
}

ordered_json GatewayConfig::to_json() const {
    Writer w;
    gatewayConfig_fields(w, *this);
    return w.take();
}

namespace {

// The one list of AuthConfig's fields: from_json reads it, to_json writes it in this order.
template <typename Visitor, typename Record>
void authConfig_fields(Visitor& v, Record& c) {
    v.text("base_url", c.base_url);
}

}  // namespace

AuthConfig AuthConfig::from_json(const ordered_json& j, std::string_view key) {
    Reader r(j, key);
    AuthConfig c;
    authConfig_fields(r, c);
    return c;
}

ordered_json AuthConfig::to_json() const {
    Writer w;
    authConfig_fields(w, *this);
    return w.take();
}

// ---- GlobalConfig ---------------------------------------------------------------------------------

namespace {

// The root list, whose order is the order of sections in the written file. Six sections must be
// present, though paths, logging, agent and llm may be empty objects. app needs at least a name,
// and skills needs catalog_path, retrieval and execution. The sections without the required flag
// keep their defaults when absent.
template <typename Visitor, typename Record>
void global_config_fields(Visitor& v, Record& c) {
    // The key includes the dollar sign, as JSON editors expect for a schema reference. It is kept
    // so that it survives loading and saving; when there is none, null is written.
    v.optional_text("$schema", c.config_schema);
    v.text("version", c.version);
    v.record("app", c.app, /*required=*/true);
    v.record("llm", c.llm, /*required=*/true);
    v.record("skills", c.skills, /*required=*/true);
    v.record("paths", c.paths, /*required=*/true);
    v.record("logging", c.logging, /*required=*/true);
    v.record("agent", c.agent, /*required=*/true);
    // Kept as a free-form object. Its entries are copied without checks and written back in the
    // same order.
    v.optional_object("env", c.env);
    v.record("ota", c.ota);
    v.record("im", c.im);
    v.record("gateway", c.gateway);
    v.record("auth", c.auth);
}

}  // namespace

GlobalConfig GlobalConfig::from_json(const ordered_json& j) {
    // The empty root key makes section keys start without a dot, as in "app.name". If the whole
    // document is not an object, the message has no key in front.
    Reader r(j, "");
    GlobalConfig c;
    global_config_fields(r, c);
    return c;
}

// Writes defaults and empty optionals too, so keys left out of the loaded file appear in the
// result. The context window of each profile is the effective one, so an override in force at that
// moment goes into the output.
ordered_json GlobalConfig::to_json_dict() const {
    Writer w;
    global_config_fields(w, *this);
    return w.take();
}

}  // namespace tovalin::config
