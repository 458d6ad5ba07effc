Deno.serve(() => new Response(JSON.stringify({ ok: true }), { headers: { 'Content-Type': 'application/json' } }));
