#pragma once
// Between Qt's variants (what QML hands over) and the JSON values the application's logic works on.

#include <QString>
#include <QVariant>

#include <nlohmann/json.hpp>

namespace tovalin::gui {

// QML numbers are all doubles: one that holds a whole number becomes an integer, so that a count
// reads "5", not "5.0". Maps keep their keys (QVariantMap orders them by name).
nlohmann::ordered_json variant_to_json(const QVariant& value);
QVariant json_to_variant(const nlohmann::ordered_json& value);

inline QString qstr(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
inline std::string sstr(const QString& s) { return s.toUtf8().toStdString(); }

}  // namespace tovalin::gui
