# Defaults that must never be literals in the code: the token secret, the admin password and the
# database connection's fallback password. A builder passes their own with -D...; otherwise each
# build folder draws random ones once and keeps them in its cache.
set(_kw_alnum "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_")
set(_kw_lower "abcdefghijklmnopqrstuvwxyz")

if(NOT DEFINED CACHE{KW_DEFAULT_JWT_SECRET} OR "${KW_DEFAULT_JWT_SECRET}" STREQUAL "")
  string(RANDOM LENGTH 32 ALPHABET "${_kw_alnum}" _kw_secret)
  set(KW_DEFAULT_JWT_SECRET "${_kw_secret}" CACHE STRING "Default bearer-token secret (32 letters, digits, underscores)" FORCE)
endif()
if(NOT DEFINED CACHE{KW_DEFAULT_ADMIN_PASSWORD} OR "${KW_DEFAULT_ADMIN_PASSWORD}" STREQUAL "")
  string(RANDOM LENGTH 17 ALPHABET "${_kw_lower}" _kw_admin)
  set(KW_DEFAULT_ADMIN_PASSWORD "${_kw_admin}" CACHE STRING "Default admin password (17 lower-case letters)" FORCE)
endif()
if(NOT DEFINED CACHE{KW_DEFAULT_DB_PASSWORD} OR "${KW_DEFAULT_DB_PASSWORD}" STREQUAL "")
  string(RANDOM LENGTH 24 ALPHABET "${_kw_alnum}" _kw_dbpw)
  set(KW_DEFAULT_DB_PASSWORD "${_kw_dbpw}" CACHE STRING "Fallback database password when the settings file has none" FORCE)
endif()
set(KW_DEFAULT_DB_SERVER "localhost" CACHE STRING "Fallback database server when the settings file has none")

configure_file(${CMAKE_CURRENT_LIST_DIR}/BuildDefaults.h.in ${CMAKE_BINARY_DIR}/generated/BuildDefaults.h @ONLY)
