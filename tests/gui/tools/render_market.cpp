// Renders the skill market dialog with a scripted market to PNG files, to judge its looks by eye
// (run under xvfb-run):
//   tovalin_render_market <out_dir>
// Writes market.png (loaded, an installed skill with parameters selected), market_search.png (a
// search's results, a catalogue skill selected) and market_url.png (the address form).
#include <cstdio>
#include <filesystem>

#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickView>
#include <QTimer>
#include <QtQml/QQmlExtensionPlugin>

#include "gui/modules/agent_thread.h"
#include "gui/modules/dialog_page.h"
#include "gui/modules/qml_setup.h"
#include "gui/modules/theme.h"
#include "gui/widgets/market_dialog.h"

Q_IMPORT_QML_PLUGIN(Tovalin_GuiPlugin)

using namespace tovalin;
using namespace tovalin::gui;
namespace asio = boost::asio;
using ordered_json = nlohmann::ordered_json;

namespace {

void settle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

class SampleMarket : public MarketService {
public:
    asio::awaitable<std::vector<skill::SkillManifest>> list_skills() override {
        std::vector<skill::SkillManifest> out;
        auto add = [&](std::string name, std::string description, ordered_json params, std::vector<std::string> deps) {
            skill::SkillManifest m;
            m.name = std::move(name);
            m.description = std::move(description);
            m.parameters = std::move(params);
            m.dependencies = std::move(deps);
            out.push_back(std::move(m));
        };
        const ordered_json none = {{"type", "object"}, {"properties", ordered_json::object()}, {"required", ordered_json::array()}};
        add("docx", "Create, edit and analyse Word documents with tracked changes, comments and formatting", none, {"python-docx"});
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
    asio::awaitable<std::optional<skill::Skill>> install_from_url(std::string) override { co_return std::nullopt; }
    asio::awaitable<bool> uninstall(std::string) override { co_return false; }
};

}  // namespace

int main(int argc, char* argv[]) {
    qputenv("QT_QUICK_CONTROLS_MATERIAL_THEME", "Dark");
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    install_dark_palette();
    if (argc != 2) {
        std::fprintf(stderr, "usage: tovalin_render_market <out_dir>\n");
        return 2;
    }
    const std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);

    AgentThread loop;
    DialogPage page(nullptr);
    page.set_size(1200, 800);
    DialogPage::set_instance(&page);

    QQuickView view;
    add_module_import_path(*view.engine());
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setColor(QColor("#212121"));
    view.resize(1200, 800);
    view.setSource(QUrl(QStringLiteral("qrc:/Tovalin/Gui/DialogLayer.qml")));
    if (view.status() != QQuickView::Ready) {
        for (const auto& e : view.errors()) std::fprintf(stderr, "%s\n", qPrintable(e.toString()));
        return 1;
    }
    view.show();

    int failures = 0;
    auto grab = [&](const std::string& name) {
        settle(700);
        const auto file = out / (name + ".png");
        if (!view.grabWindow().save(QString::fromStdString(file.string()))) ++failures;
        std::printf("%s\n", file.c_str());
    };
    {
        auto market = std::make_shared<SampleMarket>();
        MarketFactory factory = [market]() -> asio::awaitable<std::shared_ptr<MarketService>> { co_return market; };
        MarkketDialog dialog(&page, loop.executor(), factory);
        dialog.show();
        settle(300);
        for (int i = 0; i < static_cast<int>(dialog.displayed_skills().size()); ++i)
            if (dialog.displayed_skills()[i].name == "pdf_tools") dialog.selectRow(i);
        grab("market");
        dialog.setFilterText(QStringLiteral("image"));
        settle(300);
        dialog.selectRow(0);
        grab("market_search");
        dialog.openUrlDialog();
        grab("market_url");
    }
    DialogPage::set_instance(nullptr);
    return failures == 0 ? 0 : 1;
}
