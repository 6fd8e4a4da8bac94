#pragma once
// Helpers of the settings module, shared by its files and its tests.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/text/trim.h"
#include "modules/config/config.h"
#include "modules/models/models.h"

namespace taskwren::config {

// Unicode white space removed from both ends (U+3000 and U+00A0 included).
using text::TrimSpace;  // Unicode white space

bool isValidFilter(std::string_view v);
bool isValidPriorityStyle(std::string_view v);
bool isValidDeadlineSort(std::string_view v);
bool isValidFontSize(int64_t v);
bool isValidLlmProvider(std::string_view v);
// An absolute URI with scheme http or https (any letter case) and a
// non-empty host.
bool isValidBaseURL(std::string_view v);

// The trimmed key with all but its first and last four bytes starred
// (longer than 8 bytes), or entirely starred (8 bytes or fewer). Bytes,
// not characters: the masked text is as long as the trimmed key.
std::string maskAPIKey(std::string_view key);

// The model the conversation uses: the custom model for a custom provider,
// the built-in model otherwise; no settings give the default model.
std::string resolveActiveConversationModel(const models::Config* settings);

std::string derefString(const std::optional<std::string>& s);

// Every given text trimmed; absent stays absent.
void normalizeConfigUpdate(ConfigUpdate& u);

}  // namespace taskwren::config
