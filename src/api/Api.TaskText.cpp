/*
 * Joins the parts of a task's number and title, skipping blank ones together with their separator.
 */
#include "api/Api.TaskText.h"

#include <string_view>

#include "http/Http.Util.h"

std::string BuildTaskNumber(const std::array<std::string, 6>& AParts) {
  std::string result;
  auto AddPart = [&](std::string_view part) {
    part = TrimControls(part);
    if (part.empty()) return;
    // "3", "", "0", "12" give "3.0.12".
    if (!result.empty()) result += '.';
    result += part;
  };
  for (const auto& part : AParts) AddPart(part);
  return result;
}

std::string BuildTaskTitle(const std::string& ATaskNumber, const std::string& AProjectName,
                           const std::string& ASubject) {
  std::string result = "Task";
  auto append = [&](std::string_view separator, std::string_view text) {
    text = TrimControls(text);
    // Without a number, project "Web" and subject "Login" give "Task | Web | Login".
    if (!text.empty()) result.append(separator).append(text);
  };
  append(" - ", ATaskNumber);
  append(" | ", AProjectName);
  append(" | ", ASubject);
  return result;
}
