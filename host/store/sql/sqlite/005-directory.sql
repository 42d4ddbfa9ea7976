-- Version 7: the directory, who each extension is. One list that every
-- exchange of the database shares (exchange ''), and for an exchange whose
-- extension numbers mean other people, entries of its own, which replace
-- the shared entry of the same extension for that exchange's calls. A
-- call finds its entry by two lookups of the whole key (its exchange's,
-- then the shared one), and the list comes in the key's order, by
-- extension. '' is a field's "none".
CREATE TABLE directory (
  extension   TEXT NOT NULL CHECK (extension <> ''),
  exchange    TEXT NOT NULL DEFAULT '',
  name        TEXT NOT NULL DEFAULT '',
  department  TEXT NOT NULL DEFAULT '',
  cost_centre TEXT NOT NULL DEFAULT '',
  email       TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (extension, exchange)
) WITHOUT ROWID;
