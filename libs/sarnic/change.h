#pragma once
// Change events: what a fetched release changed in one namespace.

#include <map>
#include <string>
#include <string_view>

namespace sarnic {

enum class ChangeType : int { ADD = 0, MODIFY = 1, DELETE = 2 };

// "ADD", "MODIFY", "DELETE"; "UNKNOW" for any other value.
std::string_view String(ChangeType t);

struct Change {
  std::string OldValue;  // empty for ADD
  std::string NewValue;  // empty for DELETE
  sarnic::ChangeType ChangeType = sarnic::ChangeType::ADD;
};

// Holds at least one change.
struct ChangeEvent {
  std::string Namespace;
  std::map<std::string, Change> Changes;
};

}  // namespace sarnic
