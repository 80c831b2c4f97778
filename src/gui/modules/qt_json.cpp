/*
 * Converts values between Qt's variants and ordered JSON, walking lists and maps by recursion in
 * both directions. A kind without a JSON counterpart becomes its text if it has one, otherwise
 * null.
 */
#include "gui/modules/qt_json.h"

#include <cmath>

#include <QJSValue>
#include <QVariantList>
#include <QVariantMap>

namespace tovalin::gui {

nlohmann::ordered_json variant_to_json(const QVariant& raw) {
    QVariant value = raw;
    // A value from QML may arrive wrapped as a `QJSValue`; it is unwrapped first, since the switch
    // below knows plain variant types alone.
    if (value.canConvert<QJSValue>() && value.userType() == qMetaTypeId<QJSValue>()) {
        value = value.value<QJSValue>().toVariant();
    }
    switch (value.typeId()) {
        case QMetaType::UnknownType:
        case QMetaType::Nullptr: return nullptr;
        case QMetaType::Bool: return value.toBool();
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::Short: return value.toLongLong();
        case QMetaType::UInt:
        case QMetaType::ULongLong: return value.toULongLong();
        case QMetaType::Double:
        case QMetaType::Float: {
            const double d = value.toDouble();
            // 5.0 becomes 5 while 2.5 stays a double. The bound lies below 2^53 (about 9.007e15),
            // up to which whole numbers are exact in a double, and it keeps the cast in range.
            if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e15) return static_cast<long long>(d);
            return d;
        }
        case QMetaType::QVariantMap: {
            nlohmann::ordered_json out = nlohmann::ordered_json::object();
            const QVariantMap map = value.toMap();
            for (auto it = map.begin(); it != map.end(); ++it) out[it.key().toStdString()] = variant_to_json(it.value());
            return out;
        }
        case QMetaType::QVariantList:
        case QMetaType::QStringList: {
            nlohmann::ordered_json out = nlohmann::ordered_json::array();
            for (const auto& item : value.toList()) out.push_back(variant_to_json(item));
            return out;
        }
        default: break;
    }
    // Reached by types the switch does not name, such as a URL or a date, which Qt can write as
    // text.
    if (value.canConvert<QString>()) return value.toString().toStdString();
    return nullptr;
}

QVariant json_to_variant(const nlohmann::ordered_json& value) {
    switch (value.type()) {
        case nlohmann::ordered_json::value_t::boolean: return value.get<bool>();
        case nlohmann::ordered_json::value_t::number_integer: return QVariant::fromValue(value.get<long long>());
        // Kept apart from the signed case so that values above the signed 64-bit maximum survive.
        case nlohmann::ordered_json::value_t::number_unsigned: return QVariant::fromValue(value.get<unsigned long long>());
        case nlohmann::ordered_json::value_t::number_float: return value.get<double>();
        case nlohmann::ordered_json::value_t::string: return qstr(value.get<std::string>());
        case nlohmann::ordered_json::value_t::array: {
            QVariantList list;
            for (const auto& item : value) list.push_back(json_to_variant(item));
            return list;
        }
        case nlohmann::ordered_json::value_t::object: {
            QVariantMap map;
            for (const auto& [k, v] : value.items()) map.insert(qstr(k), json_to_variant(v));
            return map;
        }
        // Null becomes an invalid variant, which `variant_to_json` turns back into null.
        default: return {};
    }
}

}  // namespace tovalin::gui
