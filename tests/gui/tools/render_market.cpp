// Renders the skill market dialog with a scripted market to PNG files, to judge its looks by eye
// (run under xvfb-run):
//   tovalin_render_market <out_dir> [--lang zh-CN]
// Writes market.png (loaded, an installed skill with parameters selected), market_search.png (a
// search's results, a catalogue skill selected), market_url.png (the address form) and
// market_replace.png (the question before an address import replaces an installed skill).
#include <QtQml/QQmlExtensionPlugin>

#include "gui/modules/agent_thread.h"
#include "gui/widgets/market_dialog.h"
#include "render_common.h"

// Shows the market dialog over a scripted service that answers from memory, so the pictures need
// no network and come out the same each time. The dialog gets an executor and a factory for the
// service; main then plays the user, calling the dialog's methods and running the event loop after
// the steps whose answers come from coroutines. The steps build on each other: the search follows
// the loaded list, and the question about replacing follows the address form.
Q_IMPORT_QML_PLUGIN(Tovalin_GuiPlugin)

using namespace tovalin;
using namespace tovalin::gui;
using namespace tovalin::gui::render;
namespace asio = boost::asio;
using ordered_json = nlohmann::ordered_json;

namespace {

// Has no data members, and its coroutines finish without waiting for anything, so the order of
// calls does not change an answer.
class SampleMarket : public MarketService {
public:
    asio::awaitable<std::vector<skill::SkillManifest>> list_skills() override {
        std::vector<skill::SkillManifest> out;
        // The arguments are taken by value and then moved. Passing `none` therefore copies it, and
        // the same constant serves both docx and web_search.
        auto add = [&](std::string name, std::string description, ordered_json params, std::vector<std::string> deps) {
            skill::SkillManifest m;
            m.name = std::move(name);
            m.description = std::move(description);
            m.parameters = std::move(params);
            m.dependencies = std::move(deps);
            out.push_back(std::move(m));
        };
        // object() and array() state the kind of the empty values, which bare braces would leave
        // unclear.
        const ordered_json none = {{"type", "object"}, {"properties", ordered_json::object()}, {"required", ordered_json::array()}};
        add("docx", "Create, edit and analyse Word documents with tracked changes, comments and formatting", none, {"python-docx"});
        // The one installed skill with parameters, which is why main selects it by this name.
        // "ocr" has no description, so that case is drawn too.
        add("pdf_tools", "Extract text and tables from PDF files, merge and split documents",
            {{"type", "object"},
             {"properties",
              {{"path", {{"type", "string"}, {"description", "The PDF file to read"}}},
               {"pages", {{"type", "string"}, {"description", "Page range such as 1-3"}}},
               {"ocr", {{"type", "boolean"}}}}}},
            {"pypdf", "pdfplumber"});
        add("web_search", "搜索互联网并返回带有来源链接的摘要结果，适合查找最新资讯和技术文档的内容", none, {});
        co_return out;
    }
    asio::awaitable<std::vector<skill::RecallCandidate>> search(std::string query, int) override {
        std::vector<skill::RecallCandidate> out;
        auto add = [&](std::string name, std::string description) {
            skill::RecallCandidate c;
            c.name = std::move(name);
            c.description = std::move(description);
            c.source = "remote";
            out.push_back(std::move(c));
        };
        // Only whether the query is empty counts; its text and the limit are ignored. An empty
        // query gives four entries, while "image" gives two, with pdf_tools among them although it
        // does not contain the word.
        if (query.empty()) {
            add("image-analysis", "Describe and analyse images with a vision model");
            add("xlsx", "Read and write spreadsheets");
            add("pdf_tools", "Extract text and tables from PDF files");
            add("skill-creator", "");
        } else {
            add("image-analysis", "Describe and analyse images with a vision model");
            add("pdf_tools", "");
        }
        co_return out;
    }
    asio::awaitable<std::optional<skill::Skill>> install(std::string) override { co_return std::nullopt; }
    asio::awaitable<std::optional<skill::Skill>> install_from_local(std::string) override { co_return std::nullopt; }
    // Every address import finds the built-in "filesystem" installed.
    asio::awaitable<std::optional<skill::Skill>> install_from_url(std::string, bool) override { co_return std::nullopt; }
    std::optional<std::string> existing_skill() const override { return "filesystem"; }
    asio::awaitable<bool> uninstall(std::string) override { co_return false; }
};

}  // namespace

int main(int argc, char* argv[]) {
    prefer_dark_theme();
    QGuiApplication app(argc, argv);
    use_dark_material();
    const auto args = parse_render_args("tovalin_render_market");
    if (!args) return 2;

    AgentThread loop;
    DialogLayerView layer(*args);
    if (!layer.ready()) return 1;
    auto* page = layer.page();
    const auto grab = [&](const std::string& name) { layer.grab(name); };
    {
        auto market = std::make_shared<SampleMarket>();
        // A coroutine lambda keeps its captures in the closure and not in the coroutine's frame,
        // so the closure must stay alive until the call has finished. The captured shared_ptr
        // keeps the market alive with it.
        MarketFactory factory = [market]() -> asio::awaitable<std::shared_ptr<MarketService>> { co_return market; };
        MarkketDialog dialog(page, loop.executor(), factory);
        dialog.show();
        // The rows arrive through the event loop; read too early, the list would not hold them
        // yet.
        settle(300);
        // Looks the row up by name, so it does not depend on how the dialog orders its rows.
        // Without a match the selection stays as it was.
        for (int i = 0; i < static_cast<int>(dialog.displayed_skills().size()); ++i)
            if (dialog.displayed_skills()[i].name == "pdf_tools") dialog.selectRow(i);
        grab("market");
        dialog.setFilterText(QStringLiteral("image"));
        // Lets the search results replace the old rows first, or row 0 would be taken from the
        // previous list.
        settle(300);
        dialog.selectRow(0);
        grab("market_search");
        dialog.openUrlDialog();
        grab("market_url");
        // The address is not fetched, because SampleMarket's import returns at once without using
        // it.
        dialog.confirmUrl(QStringLiteral("https://example.com/filesystem.zip"));
        settle(300);
        grab("market_replace");
    }
    return layer.status();
}
