// The login-link lookup, shared by the auth database module and its benchmark reference.
#pragma once

namespace AuthSql {
// The newest unexpired link for this user, task and code, joined with its user. The age is
// measured on the database server's clock.
inline constexpr const char* WebTasksUrl =
    "select\n"
    "  u.USER_ID,\n"
    "  u.USER_NAME,\n"
    "  u.NAME,\n"
    "  u.STATUS,\n"
    "  u.EMAIL,\n"
    "  u.ACCESS_LEVEL,\n"
    "  u.TASK_RIGHTS,\n"
    "  u.PERSPECTIVE_ID,\n"
    "  u.LAST_NAME,\n"
    "  u.FIRST_NAME,\n"
    "  w.URL_TIME,\n"
    "  w.URL_TIME_EXP\n"
    "from web_tasks_url w\n"
    "join users u on u.USER_ID = w.USER_ID\n"
    "where w.USER_ID = :USER_ID\n"
    "  and w.TASK_ID = :TASK_ID\n"
    "  and w.URL_CODE = :URL_CODE\n"
    "  and TIMESTAMPDIFF(SECOND, w.URL_TIME, NOW()) between 0 and w.URL_TIME_EXP\n"
    "order by w.URL_TIME desc\n"
    "limit 1";
}  // namespace AuthSql
