// Upgrade step: the number of rows of each list, kept in AutoBlockCount by
// triggers in the same transaction as the rows themselves, so a list total
// without a match text is one row read instead of a count over the table.
//
// What is counted is what the count with the pattern "%%" counts: rows whose
// IP is text (LIKE matches no NULL, and in this SQLite no blob), keyed by
// their Deny value as stored, so "Deny == @deny" finds the same rows here and
// in AutoBlockIP.
//
// A REPLACE (or UPDATE OR REPLACE) removes the row it displaces without
// firing the delete trigger when recursive triggers are off, and through it
// when they are on. To count right either way, the BEFORE trigger notes the
// Deny of the row that the new one would displace in AutoBlockCountReplaced;
// the delete trigger clears the note after counting the row; the AFTER
// trigger takes away a row for a note still there. The note holds at most
// one row and is cleared by the next BEFORE trigger, so a note left by an
// insert that was then ignored never counts.
//
// The step drops and re-creates all triggers and recounts, so a database
// where only some of them are left (an outside writer dropped one) gets a
// true count again.
#include "db/schema_upgrade.h"
#include "db/statement.h"

namespace vexo {

namespace {

constexpr const char *kObjects[] = {
    "AutoBlockCount",
    "AutoBlockCountReplaced",
    "autoblock_count_insert_before",
    "autoblock_count_insert_after",
    "autoblock_count_delete_after",
    "autoblock_count_update_before",
    "autoblock_count_update_after",
};

constexpr char kScript[] =
    "CREATE TABLE IF NOT EXISTS AutoBlockCount(Deny boolean PRIMARY KEY, Rows integer NOT NULL);"
    "CREATE TABLE IF NOT EXISTS AutoBlockCountReplaced(Deny boolean);"
    "DROP TRIGGER IF EXISTS autoblock_count_insert_before;"
    "DROP TRIGGER IF EXISTS autoblock_count_insert_after;"
    "DROP TRIGGER IF EXISTS autoblock_count_delete_after;"
    "DROP TRIGGER IF EXISTS autoblock_count_update_before;"
    "DROP TRIGGER IF EXISTS autoblock_count_update_after;"
    "CREATE TRIGGER autoblock_count_insert_before BEFORE INSERT ON AutoBlockIP BEGIN "
    "DELETE FROM AutoBlockCountReplaced;"
    "INSERT INTO AutoBlockCountReplaced SELECT Deny FROM AutoBlockIP WHERE IP = NEW.IP AND typeof(IP) = 'text';"
    "END;"
    "CREATE TRIGGER autoblock_count_insert_after AFTER INSERT ON AutoBlockIP BEGIN "
    "UPDATE AutoBlockCount SET Rows = Rows - 1 WHERE Deny IN (SELECT Deny FROM AutoBlockCountReplaced);"
    "DELETE FROM AutoBlockCountReplaced;"
    "INSERT INTO AutoBlockCount SELECT NEW.Deny, 1 WHERE typeof(NEW.IP) = 'text' "
    "ON CONFLICT(Deny) DO UPDATE SET Rows = Rows + 1;"
    "END;"
    "CREATE TRIGGER autoblock_count_delete_after AFTER DELETE ON AutoBlockIP BEGIN "
    "UPDATE AutoBlockCount SET Rows = Rows - 1 WHERE Deny = OLD.Deny AND typeof(OLD.IP) = 'text';"
    "DELETE FROM AutoBlockCountReplaced;"
    "END;"
    "CREATE TRIGGER autoblock_count_update_before BEFORE UPDATE ON AutoBlockIP BEGIN "
    "DELETE FROM AutoBlockCountReplaced;"
    "INSERT INTO AutoBlockCountReplaced SELECT Deny FROM AutoBlockIP "
    "WHERE IP = NEW.IP AND NEW.IP IS NOT OLD.IP AND typeof(IP) = 'text';"
    "END;"
    "CREATE TRIGGER autoblock_count_update_after AFTER UPDATE ON AutoBlockIP BEGIN "
    "UPDATE AutoBlockCount SET Rows = Rows - 1 WHERE Deny IN (SELECT Deny FROM AutoBlockCountReplaced);"
    "DELETE FROM AutoBlockCountReplaced;"
    "UPDATE AutoBlockCount SET Rows = Rows - 1 WHERE Deny = OLD.Deny AND typeof(OLD.IP) = 'text';"
    "INSERT INTO AutoBlockCount SELECT NEW.Deny, 1 WHERE typeof(NEW.IP) = 'text' "
    "ON CONFLICT(Deny) DO UPDATE SET Rows = Rows + 1;"
    "END;"
    "DELETE FROM AutoBlockCount;"
    "DELETE FROM AutoBlockCountReplaced;"
    "INSERT INTO AutoBlockCount SELECT Deny, COUNT(*) FROM AutoBlockIP WHERE typeof(IP) = 'text' GROUP BY Deny;";

bool add_list_counts(sqlite3 *db) { return run_sql(db, kScript); }

} // namespace

extern const SchemaStep kListCounts = {"the list counts", kObjects, add_list_counts};

} // namespace vexo
