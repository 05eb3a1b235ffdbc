SET client_min_messages = warning;

-- Oracle's data dictionary views that the table list reads, built over
-- PostgreSQL's own catalogue, so that the same statement runs on both.
-- A PostgreSQL schema stands for an Oracle user; the schemas PostgreSQL and
-- its extensions (orafce) keep for themselves count as Oracle-maintained.

CREATE OR REPLACE VIEW public.all_users AS
SELECT n.nspname::text AS username,
       CASE WHEN n.nspname = 'information_schema' OR n.nspname LIKE 'pg\_%'
                 OR EXISTS (SELECT 1 FROM pg_depend d
                            WHERE d.classid = 'pg_namespace'::regclass AND d.objid = n.oid AND d.deptype = 'e')
            THEN 'Y' ELSE 'N' END AS oracle_maintained
FROM pg_namespace n;

CREATE OR REPLACE VIEW public.all_tables AS
SELECT table_schema::text AS owner, table_name::text AS table_name
FROM information_schema.tables
WHERE table_type = 'BASE TABLE';

CREATE OR REPLACE VIEW public.all_views AS
SELECT table_schema::text AS owner, table_name::text AS view_name
FROM information_schema.views;

-- orafce's types (DATE among them) are named as Oracle names them.
CREATE OR REPLACE VIEW public.all_tab_columns AS
SELECT table_schema::text AS owner, table_name::text AS table_name, column_name::text AS column_name,
       CASE WHEN domain_schema = 'oracle' THEN domain_name ELSE data_type END::text AS data_type,
       ordinal_position::int4 AS column_id
FROM information_schema.columns;

-- Two schemas of a user's own for the table list: tables and a view, and a
-- table name that both schemas hold.
CREATE SCHEMA IF NOT EXISTS oracle_catalogue;
CREATE SCHEMA IF NOT EXISTS oracle_catalogue_2;
CREATE TABLE IF NOT EXISTS oracle_catalogue.alpha (label text, id int4);
CREATE TABLE IF NOT EXISTS oracle_catalogue.beta (at date, amount numeric);
CREATE OR REPLACE VIEW oracle_catalogue.gamma AS SELECT id FROM oracle_catalogue.alpha;
CREATE TABLE IF NOT EXISTS oracle_catalogue_2.alpha (code text);
