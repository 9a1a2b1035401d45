// The task API's statements, shared by its database module and its benchmark reference.
#pragma once

namespace ApiSql {

// The task and its project's name; a task without project still gives its row.
inline constexpr const char* TaskHeader =
    "select\n"
    "  t.TASK_ID,\n"
    "  t.PARENT_ID,\n"
    "  t.TASK_NUM_1,\n"
    "  t.TASK_NUM_2,\n"
    "  t.TASK_NUM_3,\n"
    "  t.TASK_NUM_4,\n"
    "  t.TASK_NUM_5,\n"
    "  t.TASK_NUM_6,\n"
    "  t.PROJECT_ID,\n"
    "  t.SUBJECT,\n"
    "  p.NAME as PROJECT_NAME\n"
    "from tasks t\n"
    "left join project p\n"
    "  on p.PROJECT_ID = t.PROJECT_ID\n"
    "where t.TASK_ID = :TASK_ID";

inline constexpr const char* TaskItemUsers =
    "select\n"
    "  TASK_ITEM_USER_ID,\n"
    "  TASK_ID,\n"
    "  USER_TYPE,\n"
    "  NAME\n"
    "from task_item_user\n"
    "where TASK_ID = :TASK_ID\n"
    "order by USER_TYPE, NAME";

// The task's own rows only, not those of its child tasks.
inline constexpr const char* TaskItems =
    "select\n"
    "  TASK_ITEM_ID,\n"
    "  TASK_ID,\n"
    "  ITEM_NUM,\n"
    "  APPLICATION,\n"
    "  APP_VERSION,\n"
    "  TASK_DATE,\n"
    "  STATUS_DATE,\n"
    "  REPORTED_BY,\n"
    "  ASSIGNED_TO,\n"
    "  STATUS,\n"
    "  FIXED_VERSION,\n"
    "  FORM_SECTION,\n"
    "  ISSUE,\n"
    "  NOTES\n"
    "from task_items\n"
    "where TASK_ID = :TASK_ID\n"
    "order by ITEM_NUM";

// The first row of a task that has none. Its key is the task's id, so a second insert (two
// first reads at once) finds the row and adds nothing. ITEM_NUM is 1: the row is the task's
// only one, and rows count from 1.
inline constexpr const char* EnsureBlankRow =
    "insert ignore into task_items\n"
    "  (TASK_ITEM_ID, TASK_ID, ITEM_NUM, PROJECT_ID, APPLICATION, APP_VERSION, TASK_DATE, STATUS_DATE,\n"
    "   REPORTED_BY, ASSIGNED_TO, STATUS, FIXED_VERSION, FORM_SECTION, ISSUE, NOTES)\n"
    "values\n"
    "  (:TASK_ID, :TASK_ID, 1,\n"
    "   coalesce((select PROJECT_ID from tasks where TASK_ID = :TASK_ID), ''),\n"
    "   '', '', curdate(), curdate(), '', '', '', '', '', '', '')";

// Eleven columns of one row; the key, the task, the row number and the project stay.
inline constexpr const char* SaveTaskRow =
    "UPDATE task_items\n"
    "SET\n"
    "  APPLICATION   = :APPLICATION,\n"
    "  APP_VERSION   = :APP_VERSION,\n"
    "  TASK_DATE     = :TASK_DATE,\n"
    "  REPORTED_BY   = :REPORTED_BY,\n"
    "  ASSIGNED_TO   = :ASSIGNED_TO,\n"
    "  STATUS        = :STATUS,\n"
    "  STATUS_DATE   = :STATUS_DATE,\n"
    "  FIXED_VERSION = :FIXED_VERSION,\n"
    "  FORM_SECTION  = :FORM_SECTION,\n"
    "  ISSUE         = :ISSUE,\n"
    "  NOTES         = :NOTES\n"
    "WHERE TASK_ITEM_ID = :TASK_ITEM_ID";

}  // namespace ApiSql
