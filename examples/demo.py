"""Demo: keep two connection profiles in a throwaway home directory.

Saves a Snowflake profile (copying its private key into ~/.velmor) and a
Salesforce profile, marks both as primary, updates one, deletes the example
profile a new store starts with, lists and loads them, and prints the
resulting store file. Nothing outside a temporary directory is touched.
"""

import os
import stat
import tempfile
from pathlib import Path


def show_mode(path: Path) -> str:
    return oct(stat.S_IMODE(path.stat().st_mode))


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="velmor-demo-") as home:
        os.environ["HOME"] = home
        # Imported after HOME is set only for clarity: the module reads HOME
        # at each call, never at import.
        from qivo.user.connections import manager

        key_file = Path(home, "downloads", "rsa_key.p8")
        key_file.parent.mkdir()
        key_file.write_text("-----BEGIN PRIVATE KEY-----\n(demo key)\n-----END PRIVATE KEY-----\n")

        print(f"# HOME is {home}\n")
        print("# Save a Snowflake profile; its key file is copied into ~/.velmor")
        manager.save_connection_config(
            "analytics_prod",
            {
                "account": "xy12345.eu-west-1",
                "user": "ETL_SERVICE",
                "private_key_file": str(key_file),
                "private_key_passphrase": "it's a secret",
                "warehouse": "COMPUTE_WH",
                "database": "ANALYTICS",
                "schema": "PUBLIC",
                "role": "TRANSFORMER",
            },
            "snowflake",
        )
        print("\n# Save a Salesforce profile")
        manager.save_connection_config(
            "crm_sandbox",
            {"client_id": "3MVG9demo", "client_key": "s3cr3t", "sandbox": True,
             "my_domain": "acme--dev.sandbox.my.salesforce.com"},
            "salesforce",
        )
        print("\n# Mark both as the primary profile of their service")
        manager.set_primary_connection("analytics_prod")
        manager.set_primary_connection("crm_sandbox")

        print("\n# Update: load, change a field, hand the whole profile back")
        profile = manager.load_connection("crm_sandbox")
        profile["my_domain"] = "acme.my.salesforce.com"
        manager.update_connection("crm_sandbox", profile)
        print("\n# Delete the example profile a new store starts with")
        manager.delete_connection("yorsk_dev1")

        print("\n# List, load and query")
        print("list_connections():", manager.list_connections())
        print("load_connection('analytics_prod'):", manager.load_connection("analytics_prod"))
        print("load_connection('crm_sandbox'):", manager.load_connection("crm_sandbox"))
        for kind in ("snowflake", "salesforce", None):
            print(f"get_primary_connection({kind!r}):", manager.get_primary_connection(kind))

        velmor_dir = manager.get_velmor_dir()
        store = manager.get_connections_file()
        print("\n# Permissions")
        print(f"{velmor_dir}: {show_mode(velmor_dir)}")
        print(f"{store}: {show_mode(store)}")
        print(f"{velmor_dir / key_file.name}: {show_mode(velmor_dir / key_file.name)}")

        print(f"\n# {store}")
        print(store.read_text(encoding="utf-8"), end="")


if __name__ == "__main__":
    main()
