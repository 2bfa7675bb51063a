-- The account database as the device image creates it: accounts, roles, permissions, sign-in
-- attempts and each user's dashboard layout. Safe to run again on an existing database.

CREATE TABLE IF NOT EXISTS t_roles (
    id   INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE
);

CREATE TABLE IF NOT EXISTS t_permissions (
    id     INTEGER PRIMARY KEY,
    name   TEXT NOT NULL,      -- the action: 'view' or 'edit'
    module TEXT NOT NULL,      -- the permission module
    UNIQUE (module, name)
);

CREATE TABLE IF NOT EXISTS t_role_permissions (
    role_id       INTEGER NOT NULL REFERENCES t_roles (id),
    permission_id INTEGER NOT NULL REFERENCES t_permissions (id),
    PRIMARY KEY (role_id, permission_id)
);

CREATE TABLE IF NOT EXISTS t_users (
    id       INTEGER PRIMARY KEY,
    username TEXT NOT NULL UNIQUE,
    password TEXT NOT NULL,    -- bcrypt hash
    role_id  INTEGER NOT NULL REFERENCES t_roles (id),
    active   INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
    language TEXT              -- NULL reads as 'en'
);

CREATE TABLE IF NOT EXISTS t_login_attempts (
    id         INTEGER PRIMARY KEY,
    username   TEXT NOT NULL,
    ts         INTEGER NOT NULL,  -- seconds since 1970-01-01 UTC
    successful INTEGER NOT NULL CHECK (successful IN (0, 1)),
    ip_address TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS i_login_attempts_username_ts ON t_login_attempts (username, ts);
CREATE INDEX IF NOT EXISTS i_login_attempts_ts ON t_login_attempts (ts);

CREATE TABLE IF NOT EXISTS t_user_widgets (
    id        INTEGER PRIMARY KEY,
    user_id   INTEGER NOT NULL,
    widget_id TEXT NOT NULL,
    position  INTEGER NOT NULL,
    enabled   INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1))
);
CREATE INDEX IF NOT EXISTS i_user_widgets_user ON t_user_widgets (user_id, position);

-- One row per signed-in session; the sealed session token names its row. Emptied at every start.
CREATE TABLE IF NOT EXISTS t_sessions (
    id         TEXT PRIMARY KEY,  -- 16 random bytes in hexadecimal (never the token)
    account_id INTEGER NOT NULL,
    created    INTEGER NOT NULL,  -- seconds since 1970-01-01 UTC
    last_seen  INTEGER NOT NULL,  -- seconds since 1970-01-01 UTC, written at most once a minute
    address    TEXT NOT NULL,
    user_agent TEXT NOT NULL      -- control characters removed, at most 256 bytes
);
CREATE INDEX IF NOT EXISTS i_sessions_account ON t_sessions (account_id, created);

-- The audit trail: one row per security-relevant act, the oldest beyond the configured bound
-- (audit.max_events) removed as new ones come.
CREATE TABLE IF NOT EXISTS t_audit_events (
    id       INTEGER PRIMARY KEY AUTOINCREMENT,  -- increasing, never reused
    time     INTEGER NOT NULL,  -- seconds since 1970-01-01 UTC
    actor    TEXT,              -- the account's name; NULL before sign-in and for the system's own acts
    address  TEXT NOT NULL,     -- the client's address; empty for the system's own acts
    category TEXT NOT NULL,     -- auth, accounts, access, network, wifi, cellular, system
    action   TEXT NOT NULL,
    target   TEXT NOT NULL,
    result   TEXT NOT NULL,     -- 'success' or 'failure'
    detail   TEXT NOT NULL
);
