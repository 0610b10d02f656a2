-- Function awards: the props a merchant grants at a function tag. Written by
-- the service's award-table operations; `utime` is set by their update.

CREATE TABLE IF NOT EXISTS `func_award` (
  `id` INT NOT NULL AUTO_INCREMENT,
  `func` VARCHAR(128) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  `mch_id` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  `awards` TEXT NOT NULL DEFAULT '',
  `limit_num` INT NOT NULL DEFAULT 0,
  `awards_type` INT NOT NULL DEFAULT 0,
  `remark` VARCHAR(255) NOT NULL DEFAULT '',
  `day_limit` INT NOT NULL DEFAULT 0,
  `ctime` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `utime` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  KEY `idx_func_mch` (`func`, `mch_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
