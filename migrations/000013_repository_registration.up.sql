ALTER TABLE repositories ADD CONSTRAINT repositories_location_key UNIQUE (location);

COMMENT ON CONSTRAINT repositories_location_key ON repositories IS 'Ein Verzeichnis traegt genau ein Repository; zwei Eintraege darauf ergaeben Wettlauf und Doppelzaehlung.';
