-- Function points and merchant limits: one JSON document per merchant and
-- tag, and one per merchant. Written by the administration tool.

CREATE TABLE IF NOT EXISTS `func` (
  `id` INT NOT NULL AUTO_INCREMENT,
  `mch_id` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  `tag` VARCHAR(128) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  `conf` MEDIUMTEXT NOT NULL DEFAULT '{}',
  `ctime` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `utime` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  KEY `idx_mch_tag` (`mch_id`, `tag`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `limit` (
  `id` INT NOT NULL AUTO_INCREMENT,
  `mch_id` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  `conf` MEDIUMTEXT NOT NULL DEFAULT '{}',
  `ctime` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `utime` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  KEY `idx_mch` (`mch_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
