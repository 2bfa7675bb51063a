-- Roles and permissions of a new device. No accounts: `taviro-web initdb` adds the first one on the
-- device (scripts/make-db for a demo).

INSERT OR IGNORE INTO t_roles (id, name) VALUES
    (1, 'admin'),
    (2, 'operator'),
    (3, 'viewer');

INSERT OR IGNORE INTO t_permissions (id, module, name) VALUES
    (1, 'dashboard', 'view'),
    (2, 'system', 'view'),
    (3, 'network', 'view'),
    (4, 'network', 'edit'),
    (5, 'ethernet', 'view'),
    (6, 'ethernet', 'edit'),
    (7, 'cellular', 'view'),
    (8, 'cellular', 'edit'),
    (9, 'wifi', 'view'),
    (10, 'wifi', 'edit'),
    (11, 'logs', 'view'),
    (12, 'reboot', 'edit'),
    (13, 'users', 'view'),
    (14, 'users', 'edit'),
    (15, 'audit', 'view');

-- admin: everything.
INSERT OR IGNORE INTO t_role_permissions (role_id, permission_id)
    SELECT 1, id FROM t_permissions;

-- operator: watches everything but the accounts, runs the connections, cannot reboot.
INSERT OR IGNORE INTO t_role_permissions (role_id, permission_id)
    SELECT 2, id FROM t_permissions
    WHERE (module, name) IN (VALUES ('dashboard', 'view'), ('system', 'view'), ('network', 'view'),
                                    ('network', 'edit'), ('ethernet', 'view'), ('ethernet', 'edit'),
                                    ('cellular', 'view'), ('cellular', 'edit'), ('wifi', 'view'),
                                    ('wifi', 'edit'), ('logs', 'view'));

-- viewer: looks only.
INSERT OR IGNORE INTO t_role_permissions (role_id, permission_id)
    SELECT 3, id FROM t_permissions
    WHERE (module, name) IN (VALUES ('dashboard', 'view'), ('system', 'view'), ('network', 'view'),
                                    ('ethernet', 'view'), ('cellular', 'view'), ('wifi', 'view'));
