/*
 * Builds, forwards to and destroys the LLM client where its type is complete for the `unique_ptr`.
 */
#include "gui/modules/llm_model_client.h"

#include "middleware/llm/llm_client.h"

namespace tovalin::gui {

LLMModelClient::LLMModelClient() : client_(std::make_unique<llm::LLMClient>()) {}
LLMModelClient::~LLMModelClient() = default;
void LLMModelClient::reload_config() { client_->reload_config(); }

}  // namespace tovalin::gui
