/*
 * Compiles a JSON Schema document once into a valijson schema held behind a pimpl, then checks
 * documents against it and reports only the first failure, as a slash path plus reason. Compile
 * copies the source into Impl before parsing, so the adapter reads the stored copy. Any exception
 * from the parser becomes a failed Result instead of escaping. Validate creates its validator,
 * result set and adapter afresh on each call and turns any exception into a message rather than
 * throwing.
 */
#include "libs/mcp/schema.h"

#include <boost/json.hpp>
#include <valijson/adapters/boost_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include <exception>

namespace taskwren::mcp {

struct CompiledSchema::Impl {
  // The parsed schema keeps pointers into nothing of the source document,
  // but the source is kept anyway so error paths stay meaningful.
  boost::json::value source;
  valijson::Schema schema;
};

CompiledSchema::CompiledSchema(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CompiledSchema::~CompiledSchema() = default;

Result<std::shared_ptr<const CompiledSchema>> CompiledSchema::Compile(const boost::json::value& schema) {
  auto impl = std::make_unique<Impl>();
  impl->source = schema;
  try {
    // kDraft7 selects the draft 7 keyword rules when the schema is read.
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
    valijson::adapters::BoostJsonAdapter adapter(impl->source);
    parser.populateSchema(adapter, impl->schema);
  } catch (const std::exception& e) {
    return Fail(std::string("compile schema: ") + e.what());
  }
  // The constructor is private, so make_shared cannot reach it; the object is built with new and
  // then wrapped.
  return std::shared_ptr<const CompiledSchema>(new CompiledSchema(std::move(impl)));
}

std::optional<std::string> CompiledSchema::Validate(const boost::json::value& document) const {
  try {
    // kStrongTypes applies no loose conversions, so the string "5" does not satisfy
    // "type":"integer".
    valijson::Validator validator(valijson::Validator::kStrongTypes);
    valijson::ValidationResults results;
    valijson::adapters::BoostJsonAdapter adapter(document);
    if (validator.validate(impl_->schema, adapter, &results)) return std::nullopt;
    valijson::ValidationResults::Error first;
    // A failed validation that recorded no error still yields a message, never nullopt.
    if (!results.popError(first)) return std::string("document does not match the schema");
    // The context reads "<root>", "[key]", "[0]": written as a pointer.
    std::string path;
    for (const std::string& part : first.context) {
      if (part == "<root>") continue;
      path.push_back('/');
      // Brackets are stripped, so the context <root>, [key], [0] becomes "/key/0".
      path += part.size() >= 2 && part.front() == '[' && part.back() == ']' ? part.substr(1, part.size() - 2) : part;
    }
    // A failure at the root has an empty path and is reported as the bare reason.
    if (path.empty()) return first.description;
    return path + ": " + first.description;
  } catch (const std::exception& e) {
    return std::string("validation failed: ") + e.what();
  }
}

}  // namespace taskwren::mcp
