DROP TABLE system_settings;
DROP TABLE invite_tokens;
DROP TABLE project_configs;
DROP TABLE project_members;
DROP INDEX projects_created_idx;
ALTER TABLE projects DROP COLUMN description, DROP COLUMN code;
ALTER TABLE users DROP COLUMN role, DROP COLUMN password_hash;
