#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The tools agents call: how one is declared, how it reads its arguments and what it answers.

namespace keldaro::mcp {

// The one kind of answer a tool gives: one text, flagged when it reports a failure. A tool never
// fails at the protocol level; what went wrong is said in the text.
struct ToolResult {
  std::string text;
  bool isError = false;
};

inline ToolResult toolText(std::string text) { return {std::move(text), false}; }
inline ToolResult toolError(std::string text) { return {std::move(text), true}; }
// The compact JSON text of `value` (record keys in their order, `<` `>` `&` escaped, bytes that
// are not UTF-8 as U+FFFD); a value JSON cannot hold becomes an error result with the reason.
ToolResult toolJson(const nlohmann::ordered_json& value);

// A call's arguments as the tools read them. Only a JSON object counts; anything else reads as
// no arguments at all. A string reads as "" unless its value is a JSON string, a flag as false
// unless it is the literal true. Numbers are never read.
class ToolArgs {
 public:
  // `arguments` must outlive the reader.
  explicit ToolArgs(const nlohmann::json& arguments) : args_(arguments.is_object() ? &arguments : nullptr) {}

  std::string string(std::string_view name) const;
  // True iff the value is a JSON string, the empty string included.
  bool isString(std::string_view name) const;
  bool flag(std::string_view name) const;

 private:
  const nlohmann::json* find(std::string_view name) const;

  const nlohmann::json* args_;
};

enum class ParamType { String, Boolean };

struct ToolParam {
  std::string name;
  ParamType type = ParamType::String;
  bool required = false;
  std::string description;
};

using ToolHandler = std::function<ToolResult(const ToolArgs&)>;

// One tool: what agents read of it, and what runs when they call it. Handlers run on the calling
// request's thread, several at once.
struct Tool {
  std::string name;
  std::string description;
  std::vector<ToolParam> params;  // in declaration order
  ToolHandler handler;
};

// The fixed set of tools of one server: filled once while the server is built, read-only after.
class ToolTable {
 public:
  // Keeps registration order. A name given twice replaces the earlier tool.
  void add(Tool tool);
  const Tool* find(std::string_view name) const;
  // Every tool, sorted by name: the order the tool list is published in.
  std::vector<const Tool*> sortedByName() const;
  std::size_t size() const { return tools_.size(); }

 private:
  std::vector<Tool> tools_;
};

// The declaration as the tool list carries it: name, description, input schema (type object,
// the properties in declaration order with their type and description, `required` in that order
// too) and the default annotations (read-only false, destructive true, idempotent false, open
// world true).
nlohmann::ordered_json declaration(const Tool& tool);

}  // namespace keldaro::mcp
