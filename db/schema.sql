-- The task tracker's tables that KestrelwickHost reads and writes. Safe to run again on an
-- existing database: nothing is dropped or changed.

-- Login links, made by other software: valid for URL_TIME_EXP seconds after URL_TIME.
CREATE TABLE IF NOT EXISTS web_tasks_url (
  URL_ID       BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  USER_ID      VARCHAR(7)  NOT NULL,
  TASK_ID      VARCHAR(7)  NOT NULL,
  -- The code is a secret: compared byte for byte, not case-insensitively.
  URL_CODE     VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  URL_TIME     DATETIME    NOT NULL,
  URL_TIME_EXP INT         NOT NULL,
  PRIMARY KEY (URL_ID),
  KEY web_tasks_url_login (USER_ID, TASK_ID, URL_CODE, URL_TIME)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS users (
  USER_ID        VARCHAR(7)  NOT NULL,
  USER_NAME      VARCHAR(12) NOT NULL,
  NAME           VARCHAR(40) NULL,
  STATUS         VARCHAR(7)  NULL,
  EMAIL          VARCHAR(50) NULL,
  ACCESS_LEVEL   INT         NULL,
  TASK_RIGHTS    INT         NULL,
  PERSPECTIVE_ID VARCHAR(45) NULL,
  LAST_NAME      VARCHAR(35) NULL,
  FIRST_NAME     VARCHAR(25) NULL,
  PRIMARY KEY (USER_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS project (
  PROJECT_ID VARCHAR(7)  NOT NULL,
  NAME       VARCHAR(30) NULL,
  PRIMARY KEY (PROJECT_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- A task's number is TASK_NUM_1..6 joined with dots, empty parts left out.
CREATE TABLE IF NOT EXISTS tasks (
  TASK_ID    VARCHAR(7)  NOT NULL,
  PARENT_ID  VARCHAR(7)  NULL,
  TASK_NUM_1 INT         NULL,
  TASK_NUM_2 INT         NULL,
  TASK_NUM_3 INT         NULL,
  TASK_NUM_4 INT         NULL,
  TASK_NUM_5 INT         NULL,
  TASK_NUM_6 INT         NULL,
  PROJECT_ID VARCHAR(7)  NULL,
  SUBJECT    VARCHAR(80) NULL,
  PRIMARY KEY (TASK_ID),
  KEY tasks_parent (PARENT_ID),
  KEY tasks_project (PROJECT_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- People who may report a task or be assigned to it: USER_TYPE "Reported" or "Assigned".
-- USER_TYPE is wider than those two need: a longer kind such as "Reported " must be stored as
-- written (and so match neither), not cut to fit.
CREATE TABLE IF NOT EXISTS task_item_user (
  TASK_ITEM_USER_ID VARCHAR(50) NOT NULL,
  TASK_ID           VARCHAR(7)  NOT NULL,
  USER_TYPE         VARCHAR(20) NOT NULL,
  NAME              VARCHAR(50) NOT NULL,
  PRIMARY KEY (TASK_ITEM_USER_ID),
  KEY task_item_user_task (TASK_ID, USER_TYPE, NAME)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- A task's item rows. The dates may be NULL: saving a row with a blank task date clears it.
-- A task's first blank row takes the task's id as its key, so the primary key keeps it single
-- even when two cluster nodes insert it at once.
CREATE TABLE IF NOT EXISTS task_items (
  TASK_ITEM_ID  VARCHAR(7)    NOT NULL,
  TASK_ID       VARCHAR(7)    NOT NULL,
  ITEM_NUM      TINYINT       NOT NULL,
  PROJECT_ID    VARCHAR(7)    NOT NULL DEFAULT '',
  APPLICATION   VARCHAR(255)  NOT NULL DEFAULT '',
  APP_VERSION   VARCHAR(50)   NOT NULL DEFAULT '',
  TASK_DATE     DATE          NULL,
  STATUS_DATE   DATE          NULL,
  REPORTED_BY   VARCHAR(50)   NOT NULL DEFAULT '',
  ASSIGNED_TO   VARCHAR(50)   NOT NULL DEFAULT '',
  STATUS        VARCHAR(100)  NOT NULL DEFAULT '',
  FIXED_VERSION VARCHAR(50)   NOT NULL DEFAULT '',
  FORM_SECTION  VARCHAR(255)  NOT NULL DEFAULT '',
  ISSUE         VARCHAR(1000) NOT NULL DEFAULT '',
  NOTES         VARCHAR(1000) NOT NULL DEFAULT '',
  PRIMARY KEY (TASK_ITEM_ID),
  KEY task_items_task (TASK_ID, ITEM_NUM)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
