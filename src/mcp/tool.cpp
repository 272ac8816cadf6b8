/*
 * Holds the tools by name, reads call arguments leniently and renders declarations and JSON
 * answers. The argument readers all go through one lookup that yields null for an absent name, and
 * they check the type before converting, so a missing or mistyped value gives a default instead of
 * an exception. The table hands out pointers into its own vector, which a later add can
 * invalidate, so lookups belong after registration is complete.
 */
#include "mcp/tool.h"

#include <algorithm>

#include "utils/json_text.h"

namespace keldaro::mcp {

using nlohmann::ordered_json;

ToolResult toolJson(const ordered_json& value) {
  auto text = utils::encodeJson(value);
  if (!text) return toolError(text.error().message());
  return toolText(std::move(*text));
}

const nlohmann::json* ToolArgs::find(std::string_view name) const {
  if (args_ == nullptr) return nullptr;
  auto it = args_->find(name);
  return it == args_->end() ? nullptr : &*it;
}

std::string ToolArgs::string(std::string_view name) const {
  const nlohmann::json* v = find(name);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

bool ToolArgs::isString(std::string_view name) const {
  const nlohmann::json* v = find(name);
  return v != nullptr && v->is_string();
}

bool ToolArgs::flag(std::string_view name) const {
  const nlohmann::json* v = find(name);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

void ToolTable::add(Tool tool) {
  auto same = std::ranges::find(tools_, tool.name, &Tool::name);
  // Assigning in place keeps the earlier tool's position, and the table never holds two tools of
  // one name, so find can stop at the first match.
  if (same != tools_.end()) {
    *same = std::move(tool);
  } else {
    tools_.push_back(std::move(tool));
  }
}

const Tool* ToolTable::find(std::string_view name) const {
  auto it = std::ranges::find(tools_, name, &Tool::name);
  return it == tools_.end() ? nullptr : &*it;
}

std::vector<const Tool*> ToolTable::sortedByName() const {
  std::vector<const Tool*> sorted;
  sorted.reserve(tools_.size());
  for (const Tool& t : tools_) sorted.push_back(&t);
  // Only the pointers are sorted; the projection reads the name through each, and tools_ keeps its
  // registration order.
  std::ranges::sort(sorted, {}, &Tool::name);
  return sorted;
}

ordered_json declaration(const Tool& tool) {
  ordered_json properties = ordered_json::object();
  ordered_json required = ordered_json::array();
  for (const ToolParam& p : tool.params) {
    properties[p.name] = {{"type", p.type == ParamType::Boolean ? "boolean" : "string"},
                          {"description", p.description}};
    if (p.required) required.push_back(p.name);
  }
  ordered_json schema{{"type", "object"}, {"properties", std::move(properties)}};
  // A tool without required parameters gets no `required` key instead of an empty array;
  // `properties` stays even when it is {}.
  if (!required.empty()) schema["required"] = std::move(required);
  return {{"name", tool.name},
          {"description", tool.description},
          {"inputSchema", std::move(schema)},
          {"annotations",
           {{"readOnlyHint", false}, {"destructiveHint", true}, {"idempotentHint", false}, {"openWorldHint", true}}}};
}

}  // namespace keldaro::mcp
