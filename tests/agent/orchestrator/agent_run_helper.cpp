/*
 * Runs the agent end to end on scripted model replies and hands its events to the test. SetUp
 * builds the pieces in order of need: database, chat manager, configuration file, LLM client. A
 * test then queues replies on `server` in the order the phases will ask for them, usually intent,
 * plan, step replies, reflection and final stream, and calls run(), which collects what the agent
 * sends to its sink. Skill calls end in ScriptedGateway, which records them and answers from its
 * hook or its queue.
 */
#include "agent_run_helper.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "middleware/storage/database.h"
#include "middleware/storage/models.h"
#include "shared/chat/chat_manager.h"
#include "support/run_async.h"

namespace tovalin::agent::test {

namespace asio = boost::asio;

void ScriptedGateway::add_skill(std::string name, std::string description) {
    skill::SkillManifest m;
    m.name = std::move(name);
    m.description = std::move(description);
    skills.push_back(std::move(m));
}

asio::awaitable<std::vector<skill::SkillManifest>> ScriptedGateway::discover() {
    ++discover_calls;
    co_return skills;
}

asio::awaitable<std::vector<skill::SkillManifest>> ScriptedGateway::search(std::string, int, bool) { co_return skills; }

// The hook wins over the queue, and the skills share that queue: its front is answered whatever
// skill_name is. An empty queue yields a success, so a test that counts on failures must queue
// enough of them. The session id and step callback are ignored.
asio::awaitable<skill::SkillExecutionResponse> ScriptedGateway::execute(std::string skill_name, Json params,
                                                                       std::optional<std::string>, SkillStepCallback) {
    // Records copies first, because the hook call below moves both arguments away.
    executed.emplace_back(skill_name, params);
    if (hook) co_return co_await hook(std::move(skill_name), std::move(params));
    if (responses.empty()) co_return ok_response("no script left");
    auto r = responses.front();
    responses.pop_front();
    co_return r;
}

asio::awaitable<std::optional<skill::Skill>> ScriptedGateway::install(std::string) { co_return std::nullopt; }

skill::SkillExecutionResponse ok_response(std::string summary, Json output) {
    skill::SkillExecutionResponse r;
    r.ok = true;
    r.status = skill::SkillStatus::SUCCESS;
    r.summary = std::move(summary);
    r.output = std::move(output);
    return r;
}

skill::SkillExecutionResponse failed_response(std::string summary, std::string error_type) {
    skill::SkillExecutionResponse r;
    r.ok = false;
    r.status = skill::SkillStatus::FAILED;
    r.summary = std::move(summary);
    r.diagnostics = Json{{"error_type", error_type}, {"error_detail", Json::object()}};
    return r;
}

// Arguments travel as JSON text, as in the OpenAI wire format, so {"question":"x"} is sent as a
// string that the agent has to parse.
Json call(std::string id, std::string name, Json args) {
    return Json{{"id", std::move(id)}, {"name", std::move(name)}, {"arguments", args.dump()}};
}

Json execute_call(std::string id, std::string skill, std::string request) {
    return call(std::move(id), "execute_skill", Json{{"skill_name", std::move(skill)}, {"request", std::move(request)}});
}

Json tool_reply(const std::vector<Json>& calls, std::optional<std::string> text) {
    return F::completion(std::move(text), calls, calls.empty() ? "stop" : "tool_calls");
}

Json step(int id, std::string action, std::optional<std::string> skill) {
    Json s{{"step_id", id}, {"action", std::move(action)}, {"expected_output", "something"}};
    // The key is present even without a skill, with null as its value.
    s["skill_name"] = skill ? Json(*skill) : Json(nullptr);
    return s;
}

void AgentRunTest::SetUp() {
    const auto db_path = home() / "db" / "tovalin_r.db";
    std::filesystem::create_directories(db_path.parent_path());
    db = std::make_shared<storage::DatabaseManager>();
    db->init(storage::db_url_from_path(db_path));
    storage::create_tables(db->engine());
    chat::ChatManager::initialize(db);
    Json profile{{"model", "fake-model"}, {"api_key", "sk-test"}, {"base_url", server.base_url()}, {"timeout", 5}};
    Json user_file{{"llm", {{"active_profile", "test"}, {"profiles", {{"test", profile}}}}}};
    tovalin::test::write_file(home() / "cfg" / "config.json", user_file.dump(2));
    config = std::make_unique<config::ConfigManager>(home() / "cfg" / "config.json");
    config->load();
    // The client gets a raw pointer, so `config` has to outlive it; the members are declared in
    // that order, and destroyed in reverse.
    llm = std::make_shared<llm::LLMClient>(config.get());
}

std::unique_ptr<TovalinRAgent> AgentRunTest::make_agent(std::int64_t max_iterations) {
    TovalinRAgentOptions options;
    options.skill_gateway = gateway;
    options.llm = llm;
    options.context_options.context_dir = home() / "context";
    options.context_options.model_settings = [] { return ModelSettings{"fake-model", 100000, 4096, "3.11"}; };
    options.probe.cwd = home();
    options.probe.search_path = "";  // no git: the probe's own tests cover it
    // Captures the number by value, since the lambda is used after this method has returned.
    options.max_iterations = [max_iterations] { return max_iterations; };
    return std::make_unique<TovalinRAgent>(std::move(options));
}

// Blocks until the run is over, which is why the sink may hold a reference to the local vector. If
// the run throws, the events collected so far are lost; tests that want them bring their own sink.
std::vector<Event> AgentRunTest::run(TovalinRAgent& agent, std::string session_id, std::string text) {
    std::vector<Event> events;
    RunEventSink sink = [&events](Event e) -> asio::awaitable<void> {
        events.push_back(std::move(e));
        co_return;
    };
    tovalin::test::run_async(agent.reply_stream(std::move(session_id), std::move(text), sink));
    return events;
}

void AgentRunTest::intent(std::string mode, std::string task) {
    server.reply_text(Json{{"mode", mode}, {"task", task}}.dump());
}

void AgentRunTest::plan(const std::vector<Json>& steps, std::string goal) {
    server.reply_text(Json{{"goal", goal}, {"steps", steps}}.dump());
}

void AgentRunTest::reflection(std::string decision, std::string reason) {
    server.reply_text(Json{{"decision", decision}, {"reason", reason}, {"completed_step_id", 1}}.dump());
}

void AgentRunTest::final_stream(const std::vector<std::string>& pieces) {
    std::vector<Json> chunks;
    for (const auto& p : pieces) chunks.push_back(F::text_chunk(p));
    // The usage of 7 and 3 gives the total of 10 that the direct reply test checks.
    chunks.push_back(F::finish_chunk("stop", F::usage(7, 3)));
    server.reply_stream(chunks);
}

std::vector<std::string> AgentRunTest::types(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.value("type", std::string{}));
    return out;
}

const Event& AgentRunTest::last(const std::vector<Event>& events, std::string_view type) {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
        if (it->value("type", std::string{}) == type) return *it;
    // Static, because the method returns a reference and no element of `events` matches.
    static const Event none = Event::object();
    ADD_FAILURE() << "no event " << type;
    return none;
}

}  // namespace tovalin::agent::test

namespace tovalin::agent::test {
void AgentRunTest::TearDown() {
    // Re-initialises the static chat manager without the test's database before the base class
    // tears down the home that holds the file.
    chat::ChatManager::initialize();
    TempHome::TearDown();
}
}  // namespace tovalin::agent::test
