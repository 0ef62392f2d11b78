-- Tables and functions behind every statement the broker issues.
--
-- Loaded as the role "HBX" on every start of the local cluster (scripts/db.sh), so every statement
-- here must be safe to run again: tables are created only when missing, functions are replaced.
--
-- The broker calls its procedures with the ODBC escape {Call Name(args)}, which the driver sends
-- as SELECT * FROM Name(args). The names are not quoted there, so the server folds them to lower
-- case; the functions are therefore created with unquoted names too and end up in lower case.
-- Only the result columns of the node list keep their letter case ("Host", "Port").

SET client_min_messages = warning;

-- The broker passes every value as a parameter, and each of its sessions turns this on itself;
-- the role keeps it on as well, so that the role's other sessions (psql, the scripts) read a
-- backslash in a literal as an ordinary character too.
ALTER ROLE "HBX" SET standard_conforming_strings = on;

-- The Node Services the broker distributes to, in the order an operator gives by list_order
-- (rows with the same list_order keep the order in which they were added).
CREATE TABLE IF NOT EXISTS qor_node (
  node_id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  list_order integer NOT NULL DEFAULT 0,
  host varchar(255) NOT NULL CHECK (host <> ''),
  port integer NOT NULL CHECK (port BETWEEN 1 AND 65535)
);

-- Every fault outcome a node reported (fault code 0 and an empty text record a success).
CREATE TABLE IF NOT EXISTS qor_fr_node_fault (
  fault_id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  host varchar(255) NOT NULL,
  port integer NOT NULL,
  fault_code integer NOT NULL,
  fault_text text NOT NULL,
  recorded_at timestamptz NOT NULL DEFAULT now()
);

-- The current status of each node (0 answered, 1 did not), with the time it last changed and the
-- time it was last reported.
CREATE TABLE IF NOT EXISTS qor_fr_node_status (
  host varchar(255) NOT NULL,
  port integer NOT NULL,
  status integer NOT NULL,
  changed_at timestamptz NOT NULL DEFAULT now(),
  reported_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (host, port)
);

-- The brokers that registered themselves, by host name and port. client_addr is the address the
-- broker connected from; a deregistration marks every broker of that address gone.
CREATE TABLE IF NOT EXISTS qor_matcher (
  host varchar(255) NOT NULL,
  port integer NOT NULL,
  matcher_kind varchar(8) NOT NULL,
  client_addr inet,
  active boolean NOT NULL DEFAULT true,
  registered_at timestamptz NOT NULL DEFAULT now(),
  gone_at timestamptz,
  PRIMARY KEY (host, port)
);

-- Enrolments that failed on the image.
CREATE TABLE IF NOT EXISTS face_enroll_error (
  error_id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  error_code integer NOT NULL,
  d_id text NOT NULL,
  o_id text NOT NULL,
  error_text text NOT NULL,
  logged_at timestamptz NOT NULL DEFAULT now()
);

-- The enrolled records; Delete looks a record up here before it asks the nodes. The Node Service
-- that holds a pair's template keeps its row: BucketNo is that node's own number, and Held is
-- false from the moment the row is written until the template is on the node's disk (a row left
-- false by a crash is settled by the node when it next connects).
CREATE TABLE IF NOT EXISTS Z7_FR_Record (
  D_ID varchar(50) NOT NULL,
  O_ID varchar(50) NOT NULL,
  BucketNo integer NOT NULL,
  PRIMARY KEY (D_ID, O_ID)
);
ALTER TABLE Z7_FR_Record ADD COLUMN IF NOT EXISTS Held boolean NOT NULL DEFAULT true;
CREATE INDEX IF NOT EXISTS z7_fr_record_bucketno ON Z7_FR_Record (BucketNo);

CREATE OR REPLACE FUNCTION QorNodesRetrieve()
RETURNS TABLE ("Host" varchar(255), "Port" integer)
LANGUAGE sql STABLE AS $$
  SELECT host, port FROM qor_node ORDER BY list_order, node_id
$$;

CREATE OR REPLACE FUNCTION QOR_FR_UpdateNodeFault(p_host text, p_port integer,
                                                  p_fault_code integer, p_fault_text text)
RETURNS void
LANGUAGE sql AS $$
  INSERT INTO qor_fr_node_fault (host, port, fault_code, fault_text)
  VALUES (p_host, p_port, p_fault_code, p_fault_text)
$$;

CREATE OR REPLACE FUNCTION QOR_FR_UpdateNodeStatus(p_host text, p_port integer, p_status integer)
RETURNS void
LANGUAGE sql AS $$
  INSERT INTO qor_fr_node_status AS s (host, port, status)
  VALUES (p_host, p_port, p_status)
  ON CONFLICT (host, port) DO UPDATE
    SET status = EXCLUDED.status,
        reported_at = now(),
        changed_at = CASE WHEN s.status = EXCLUDED.status THEN s.changed_at ELSE now() END
$$;

-- Registration of a running broker. An empty host with port 0 is the broker saying it is gone;
-- it is recognised by the address it connects from.
CREATE OR REPLACE FUNCTION rovuzavevu_register_matcher(p_kind text, p_host text, p_port integer)
RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
  IF p_host = '' AND p_port = 0 THEN
    UPDATE qor_matcher
       SET active = false, gone_at = now()
     WHERE client_addr IS NOT DISTINCT FROM inet_client_addr() AND active;
    RETURN;
  END IF;
  INSERT INTO qor_matcher AS m (host, port, matcher_kind, client_addr)
  VALUES (p_host, p_port, p_kind, inet_client_addr())
  ON CONFLICT (host, port) DO UPDATE
    SET matcher_kind = EXCLUDED.matcher_kind,
        client_addr = EXCLUDED.client_addr,
        active = true,
        registered_at = now(),
        gone_at = NULL;
END
$$;

CREATE OR REPLACE FUNCTION QorMatcherInsUpd(p_host text, p_port integer)
RETURNS void
LANGUAGE sql AS $$ SELECT rovuzavevu_register_matcher('Qor', p_host, p_port) $$;

CREATE OR REPLACE FUNCTION TQ4MatcherInsUpd(p_host text, p_port integer)
RETURNS void
LANGUAGE sql AS $$ SELECT rovuzavevu_register_matcher('TQ4', p_host, p_port) $$;

CREATE OR REPLACE FUNCTION FaceEnrollLogError(p_error_code integer, p_d_id text, p_o_id text,
                                              p_error_text text)
RETURNS void
LANGUAGE sql AS $$
  INSERT INTO face_enroll_error (error_code, d_id, o_id, error_text)
  VALUES (p_error_code, p_d_id, p_o_id, p_error_text)
$$;
