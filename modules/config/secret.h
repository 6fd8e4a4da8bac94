#pragma once
// At-rest protection of the custom LLM API key: AES-256-GCM under a random
// 32-byte key kept in its own file beside the database ("taskwren.key",
// mode 0600, made on first use). A stored value is "enc:v1:" followed by
// base64(nonce | ciphertext | tag) with a fresh 12-byte nonce per value.
// A stored value without that prefix is plain text written by an earlier
// build and is read as is.
//
// Nothing here logs, and no error text carries a key or a stored value.
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/orm/orm.h"

namespace taskwren::config {

inline constexpr std::string_view kSealedPrefix = "enc:v1:";
inline constexpr std::string_view kKeyFileName = "taskwren.key";

// The key file beside the current database file ("" before the database
// was opened).
std::string KeyFilePath();

bool IsSealed(std::string_view stored);

// An empty text stays empty (nothing to protect). Makes the key file when
// it does not exist yet.
Result<std::string> SealAPIKey(std::string_view plain);
// The plain text of a sealed value; any other value as is. Never makes the
// key file: a sealed value without one cannot be read.
Result<std::string> OpenAPIKey(std::string_view stored);

// The key file beside a given database file.
std::string KeyFilePathFor(const std::string& db_path);

// Seals every plain key an earlier build left in the configs table, in each
// column that holds one (llm_api_key and its prediction copy), soft-deleted
// rows included. Makes the key file when there is something to seal.
Status SealStoredAPIKeys(const orm::Session& db, const std::string& key_path);

// Has every InitDB seal stored plain keys after its migrations.
void InstallStoredKeySealing();

// The same with an explicit key file.
Result<std::string> SealWithKeyFile(const std::string& key_path, std::string_view plain);
Result<std::string> OpenWithKeyFile(const std::string& key_path, std::string_view stored);

}  // namespace taskwren::config
