// The texts a task header shows: its dotted number and its display title.
#pragma once

#include <array>
#include <string>

// TASK_NUM_1 to TASK_NUM_6 as texts (NULL as empty): the trimmed non-empty parts joined by
// "."; an empty part leaves no gap and a zero counts like any number.
std::string BuildTaskNumber(const std::array<std::string, 6>& AParts);

// "Task", then " - " and the number, " | " and the project name, " | " and the subject, each
// trimmed and only when not blank.
std::string BuildTaskTitle(const std::string& ATaskNumber, const std::string& AProjectName,
                           const std::string& ASubject);
