-- Demo data for trying the server by hand: an active user with a login link valid for a year,
-- a project, a parent task with two child tasks, their item rows and people. Loading it puts
-- the same rows back (and renews the link), whatever was edited since: scripts/run loads it
-- only when the demo user is missing, scripts/db demo --reset whenever asked.

REPLACE INTO users
  (USER_ID, USER_NAME, NAME, STATUS, EMAIL, ACCESS_LEVEL, TASK_RIGHTS, PERSPECTIVE_ID, LAST_NAME, FIRST_NAME)
VALUES
  ('DEMO01', 'demo', 'Dana Demo', 'ACTIVE', 'dana.demo@example.invalid', 5, 3, 'default', 'Demo', 'Dana');

DELETE FROM web_tasks_url WHERE USER_ID = 'DEMO01';
INSERT INTO web_tasks_url (USER_ID, TASK_ID, URL_CODE, URL_TIME, URL_TIME_EXP)
VALUES ('DEMO01', 'DT100', 'demo-7f3c9a2e51', NOW(), 31536000);

REPLACE INTO project (PROJECT_ID, NAME) VALUES ('DP1', 'Web Portal');

REPLACE INTO tasks
  (TASK_ID, PARENT_ID, TASK_NUM_1, TASK_NUM_2, TASK_NUM_3, TASK_NUM_4, TASK_NUM_5, TASK_NUM_6, PROJECT_ID, SUBJECT)
VALUES
  ('DT100', NULL,    12, NULL, NULL, NULL, NULL, NULL, 'DP1', 'Login page overhaul'),
  ('DT101', 'DT100', 12, 1,    NULL, NULL, NULL, NULL, 'DP1', 'Login fails for long user names'),
  ('DT102', 'DT100', 12, 2,    NULL, NULL, NULL, NULL, 'DP1', 'Remember the last task');

DELETE FROM task_item_user WHERE TASK_ID IN ('DT100', 'DT101', 'DT102');
INSERT INTO task_item_user (TASK_ITEM_USER_ID, TASK_ID, USER_TYPE, NAME) VALUES
  ('DT100-R1', 'DT100', 'Reported', 'Dana Demo'),
  ('DT100-R2', 'DT100', 'Reported', 'Zoë Quill'),
  ('DT100-A1', 'DT100', 'Assigned', 'Marek Stone'),
  ('DT100-A2', 'DT100', 'Assigned', 'Ines Varga'),
  ('DT101-R1', 'DT101', 'Reported', 'Zoë Quill'),
  ('DT101-A1', 'DT101', 'Assigned', 'Marek Stone');

-- DT102 is left without item rows on purpose: its first read inserts the blank row.
DELETE FROM task_items WHERE TASK_ID IN ('DT100', 'DT101', 'DT102');
INSERT INTO task_items
  (TASK_ITEM_ID, TASK_ID, ITEM_NUM, PROJECT_ID, APPLICATION, APP_VERSION, TASK_DATE, STATUS_DATE,
   REPORTED_BY, ASSIGNED_TO, STATUS, FIXED_VERSION, FORM_SECTION, ISSUE, NOTES)
VALUES
  ('DI1001', 'DT100', 1, 'DP1', 'Web Portal', '1.6.1', '2024-03-05', '2024-03-06',
   'Dana Demo', 'Marek Stone', 'Open', '', 'Login', 'The login button stays grey after a wrong password.', ''),
  ('DI1002', 'DT100', 2, 'DP1', 'Web Portal', '1.6.1', '2024-03-07', '2024-03-12',
   'Zoë Quill', 'Ines Varga', 'Fixed', '1.6.2', 'Login', 'The "remember me" box is not remembered.', 'Cookie lifetime was 0.'),
  ('DI1003', 'DT100', 3, 'DP1', 'Web Portal', '1.6.2', NULL, NULL,
   'Dana Demo', '', 'New', '', 'Header', 'Logo is blurry on high-DPI screens.', ''),
  ('DI1011', 'DT101', 1, 'DP1', 'Web Portal', '1.6.1', '2024-04-02', '2024-04-02',
   'Zoë Quill', 'Marek Stone', 'Open', '', 'Login', 'User names longer than 12 characters are cut.', '');
