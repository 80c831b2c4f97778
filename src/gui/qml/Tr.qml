pragma Singleton
import QtQml
import Tovalin.Gui

// Texts for bindings: Tr.t("sidebar.title"). Reading the translator's revision here makes every
// binding that calls t or tp depend on it, so a language switch re-evaluates them.
QtObject {
    function t(key, values) {
        return I18nBridge.revision >= 0 ? I18nBridge.t(key, values === undefined ? {} : values) : key
    }
    function tp(key, count, values) {
        return I18nBridge.revision >= 0 ? I18nBridge.tp(key, count, values === undefined ? {} : values) : key
    }
}
