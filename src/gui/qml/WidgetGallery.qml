import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovalin.Gui

// Every chat widget in its states, for looking at them (scripts/render_views.sh) and for the tests.
Rectangle {
    id: root
    implicitWidth: 1000
    implicitHeight: 1600
    color: Theme.color("GREY_900")

    readonly property date fixedTime: new Date(2026, 11, 14, 14, 5)

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 40
        clip: true

        ColumnLayout {
            id: column
            x: 20
            y: 20
            width: root.width - 40
            spacing: 12

            Text {
                textFormat: Text.PlainText
                text: Tr.t("toolbar.new_conversation") + " · " + Tr.t("sidebar.title") + " · " + Tr.tp("sidebar.msg_count", 3)
                color: Theme.color("WHITE")
                font.pixelSize: 14
                font.weight: Font.DemiBold
            }
            ChatMessage {
                Layout.fillWidth: true
                text: "帮我把这份报告整理成 PDF，并列出主要结论。"
                isUser: true
                maxWidth: 600
                timestamp: root.fixedTime
            }
            ChatMessage {
                Layout.fillWidth: true
                text: "## 报告摘要\n\n- 第一点：收入增长 **12%**\n- 第二点：成本下降，运行 `make report`\n\n```python\nprint('hello')\n```\n\n详见 [文档](https://example.com)。"
                maxWidth: 600
                timestamp: root.fixedTime
                steps: 3
                durationSeconds: 2.46
                modelName: "deepseek-chat"
            }
            ChatMessage {
                Layout.fillWidth: true
                text: "Run `ls -la` now, then **check** the *output* and see ```bash\necho done``` for the last step."
                maxWidth: 600
                timestamp: root.fixedTime
                durationSeconds: 0.4
            }
            ChatMessage {
                Layout.fillWidth: true
                text: "好的"
                maxWidth: 600
                timestamp: root.fixedTime
                steps: 1
                modelName: "m"
            }
            CodeBlock {
                Layout.fillWidth: true
                Layout.leftMargin: 52
                code: "def main():\n    return 42"
                language: ""
            }
            Repeater {
                model: ["info", "success", "warning", "error", "system"]
                delegate: SystemMessageWidget {
                    required property string modelData
                    Layout.fillWidth: true
                    kind: modelData
                    message: modelData === "error" ? "❌ 错误: boom" : modelData === "success" ? "✓ 回复生成完成" : "🚀 AI 开始思考... (" + modelData + ")"
                }
            }
            SkillCallWidget {
                Layout.fillWidth: true
                skillName: "read_file"
                status: "running"
                paramsText: Tr.t("chat.skill_params", {"params": "{\"path\": \"报告.md\"}"})
            }
            SkillCallWidget {
                Layout.fillWidth: true
                skillName: "list_dir"
                status: "success"
                result: "共 2 项：a、b\nstatus=ok"
            }
            SkillCallWidget {
                Layout.fillWidth: true
                skillName: "bash"
                status: "error"
            }
            SkillExecutionWidget {
                id: running
                Layout.fillWidth: true
                Component.onCompleted: {
                    view.skillName = "pdf"
                    view.addStep(1, "read_file", "success", "strong", "读取了报告的全部内容")
                    view.addStep(2, "python_repl", "error", "none", "ModuleNotFoundError: No module named 'reportlab' — the sandbox will install it and retry the conversion")
                    view.addStep(3, "bash", "running", "", "")
                }
            }
            SkillExecutionWidget {
                Layout.fillWidth: true
                Component.onCompleted: {
                    view.skillName = "xlsx"
                    view.addStep(1, "file_create", "success", "medium", "created summary.xlsx")
                    view.addStep(2, "grep", "success", "weak", "")
                    view.setFinalResult({"ok": true, "output": {"final_response": "已生成 summary.xlsx，包含 3 个工作表。",
                        "execution_summary": {"turn_count": 2, "tool_calls": 4, "primary_artifact": "summary.xlsx",
                                              "created_files": ["a.xlsx", "b.csv", "c.png", "d.txt"]}}})
                }
            }
            SkillExecutionWidget {
                Layout.fillWidth: true
                Component.onCompleted: {
                    view.skillName = "docx"
                    view.addStep(1, "bash", "error", "x", "timeout")
                    view.setFinalResult({"success": false, "error": "技能执行超时 (30s)"})
                }
            }
        }
    }
}
