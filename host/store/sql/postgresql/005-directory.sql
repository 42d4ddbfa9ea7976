-- Version 7: the directory, who each extension is: the list every
-- exchange shares (exchange ''), and an exchange's own entries that
-- replace a shared one for its calls. (sqlite/007 in SQLite's words.)
CREATE TABLE directory (
  extension   text COLLATE "C" NOT NULL CHECK (extension <> ''),
  exchange    text COLLATE "C" NOT NULL DEFAULT '',
  name        text COLLATE "C" NOT NULL DEFAULT '',
  department  text COLLATE "C" NOT NULL DEFAULT '',
  cost_centre text COLLATE "C" NOT NULL DEFAULT '',
  email       text NOT NULL DEFAULT '',
  PRIMARY KEY (extension, exchange)
);
