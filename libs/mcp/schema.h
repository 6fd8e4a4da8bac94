#pragma once
// JSON Schema validation (draft 7 rules; "$ref" resolves JSON pointers in
// the same document, so "#/$defs/name" works, recursion included).
#include <boost/json/fwd.hpp>

#include <memory>
#include <optional>
#include <string>

#include "libs/base/error.h"

namespace taskwren::mcp {

class CompiledSchema {
 public:
  ~CompiledSchema();
  CompiledSchema(const CompiledSchema&) = delete;
  CompiledSchema& operator=(const CompiledSchema&) = delete;

  static Result<std::shared_ptr<const CompiledSchema>> Compile(const boost::json::value& schema);

  // nullopt when the document is valid, else the first failure, as
  // "/key/0: <reason>" (just the reason at the top level).
  // Safe to call from many threads at once.
  std::optional<std::string> Validate(const boost::json::value& document) const;

 private:
  struct Impl;
  explicit CompiledSchema(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace taskwren::mcp
