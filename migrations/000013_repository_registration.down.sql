ALTER TABLE IF EXISTS repositories DROP CONSTRAINT IF EXISTS repositories_location_key;
